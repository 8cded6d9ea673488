// Requests of a host that learnt a call's Call-ID (and tags) but is not the
// caller: they neither end the call, nor stop the answers its caller waits
// for, nor take the answer that another request of the dialog is owed.
#include "agent_fixture.h"

using namespace agent_test;

namespace {

const std::string offer =
    "v=0\r\no=bob 1 1 IN IP4 192.0.2.8\r\ns=-\r\nc=IN IP4 192.0.2.8\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
const std::string stranger = "198.51.100.71";
const std::string caller = "192.0.2.8";

// A request without To tag; its From tag is the stranger's unless given.
std::string untagged(const char* method, int cseq, const std::string& call_id = "h@x",
                     const std::string& from_tag = "zz") {
    return std::string(method) + " sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.71:5060;branch=z9hG4bK-zz" +
           std::to_string(cseq) + "\r\nFrom: <sip:mallory@evil.test>;tag=" + from_tag + "\r\nTo: <sip:alice@10.0.0.2>\r\n"
           "Call-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

class StrangerRequests : public agent_fixture {
protected:
    void ring(const std::string& call_id = "h@x") {
        std::string text = peer_request("INVITE", call_id, 1,
                                        "Contact: <sip:bob@192.0.2.8>\r\nContent-Type: application/sdp\r\n", "",
                                        "z9hG4bK-inv1");
        text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(offer.size()));
        deliver(text + offer, caller, 5060);
        ASSERT_FALSE(agent().connections.empty());
    }
    void run(const char* word, const str& a1, const char* a2 = "") {
        agent().command(str(word), a1, str(a2), str(), str(), str(), str());
        take();
    }
    bool call_ended() {
        for (const event& e : events)
            if (e.word == "FINISHED" || e.word == "CLOSED") return true;
        return agent().connections.empty() || agent().connections.begin()->finished;
    }
    int oks_to_caller() {
        int oks = 0;
        for (const datagram& d : sip_sent)
            oks += d.text.compare(0, 11, "SIP/2.0 200") == 0 && d.remote.compare(0, caller.size(), caller) == 0;
        return oks;
    }
};

}  // namespace

// A BYE without a To tag names no dialog: the call's own caller may still
// send one (with its INVITE's From tag), a stranger ends nothing with it and
// is told so.
TEST_F(StrangerRequests, AnUntaggedByeEndsTheCallOnlyFromItsCaller) {
    struct row {
        const char* name;
        bool answered;
        std::string host;
        bool ends;
    };
    for (const row& r : {row{"a stranger, ringing", false, stranger, false},
                         row{"a stranger, answered", true, stranger, false},
                         row{"the caller, answered", true, caller, true}}) {
        SCOPED_TRACE(r.name);
        const std::string call_id = std::string("h") + r.name[4] + std::to_string(r.answered) + "@x";
        agent().connections.clear();
        ring(call_id);
        if (r.answered) run("ACCEPT", agent().connections.begin()->name);
        sip_sent.clear();
        events.clear();
        deliver(untagged("BYE", 9, call_id, r.host == caller ? "b1" : "zz"), r.host, 5060);
        EXPECT_EQ(call_ended(), r.ends);
        ASSERT_FALSE(sip_sent.empty());
        EXPECT_EQ(sip_sent.back().remote, r.host + ":5060");
        if (!r.ends) {
            EXPECT_EQ(sip_sent.back().text.compare(0, 11, "SIP/2.0 481"), 0) << sip_sent.back().text;
        }
    }
}

// An ACK that names no dialog stops the 200's repetitions only from the
// host the 200 went to; one with the dialog's tags does from any host, as
// the caller's own ACK past a proxy that does not record its route comes.
TEST_F(StrangerRequests, AnAckStopsTheAnswerOnlyFromItsHostOrByTheDialogsTags) {
    struct row {
        const char* name;
        bool tagged;
        std::string host;
        bool stops;
    };
    int n = 0;
    for (const row& r : {row{"a stranger naming no dialog", false, stranger, false},
                         row{"the caller past its proxy, with the tags", true, "198.51.100.80", true},
                         row{"the proxy the 200 went to, naming no dialog", false, caller, true}}) {
        SCOPED_TRACE(r.name);
        const std::string call_id = "ack" + std::to_string(n++) + "@x";
        ring(call_id);
        run("ACCEPT", agent().connections.begin()->name);
        std::string ack = untagged("ACK", 1, call_id);
        if (r.tagged) {
            ack.replace(ack.find("tag=zz"), 6, "tag=b1");
            ack.replace(ack.find("To: <sip:alice@10.0.0.2>"), 24,
                        "To: <sip:alice@10.0.0.2>;tag=" + to_std(agent().connections.begin()->local_address.tag));
        }
        sip_sent.clear();
        deliver(ack, r.host, 5060);
        advance(8000);
        EXPECT_EQ(oks_to_caller() == 0, r.stops) << oks_to_caller() << " repetitions of the 200";
        for (const datagram& d : sip_sent) EXPECT_EQ(d.remote.compare(0, caller.size(), caller), 0) << d.text;
        run("CLOSE", agent().connections.begin()->name);
        advance(40000);
    }
}

// The registrar's REFER outside a call is answered when the call it asks
// for is placed; a request of its dialog from another host in between
// neither takes that answer nor is answered twice.
TEST_F(StrangerRequests, AReferIsAnsweredWhereItCameFromWhateverCameAfterIt) {
    register_line(caller);
    deliver("REFER sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-rf\r\n"
            "From: <sip:reg@example.test>;tag=r1\r\nTo: <sip:alice@10.0.0.2>\r\nCall-ID: rf@x\r\nCSeq: 1 REFER\r\n"
            "Refer-To: <sip:carol@192.0.2.9>\r\nContent-Length: 0\r\n\r\n",
            caller, 5060);
    ASSERT_FALSE(agent().connections.empty());
    const sip_connection& call = *agent().connections.begin();
    const std::string local = to_std(call.local_address.tag);
    const str name = call.name;
    deliver("OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.71:5060;branch=z9hG4bK-st\r\n"
            "From: <sip:reg@example.test>;tag=r1\r\nTo: <sip:alice@10.0.0.2>;tag=" + local +
                "\r\nCall-ID: rf@x\r\nCSeq: 2 OPTIONS\r\nContent-Length: 0\r\n\r\n",
            stranger, 5060);
    sip_sent.clear();
    run("START_CALL_RESULT", name, "202 Accepted");
    ASSERT_FALSE(sip_sent.empty());
    bool answered = false;
    for (const datagram& d : sip_sent) {
        EXPECT_EQ(d.remote, caller + ":5060") << d.text;
        if (d.text.compare(0, 11, "SIP/2.0 202") != 0) continue;
        answered = true;
        EXPECT_NE(d.text.find("CSeq: 1 REFER"), std::string::npos) << d.text;
        EXPECT_NE(d.text.find("branch=z9hG4bK-rf"), std::string::npos) << d.text;
    }
    EXPECT_TRUE(answered);
}
