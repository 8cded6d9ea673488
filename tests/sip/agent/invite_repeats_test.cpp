// Repetitions of an incoming call's INVITE once the stores of transactions
// forgot it: a stranger's flood of large requests pushed out our answer, or
// the INVITE's record as well, or the record's time ran out. A ringing call
// still answers with its last provisional answer (same text, same To tag),
// and an ended call's INVITE starts no second call: its final answer comes
// again while it is kept, else nothing.
#include <functional>

#include "agent_fixture.h"

using namespace agent_test;

namespace {

const std::string caller = "192.0.2.9";
const std::string stranger = "192.0.2.8";

const std::string offer =
    "v=0\r\no=bob 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

// The caller's INVITE, CSeq 5, with an offer.
std::string caller_invite(const std::string& call_id) {
    std::string text = peer_request("INVITE", call_id, 5,
                                    "Contact: <sip:bob@192.0.2.9>\r\nContent-Type: application/sdp\r\n", "",
                                    "z9hG4bK-call");
    text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(offer.size()));
    return text + offer;
}

class InviteRepeats : public agent_fixture {
protected:
    void SetUp() override {
        agent_fixture::SetUp();
        set_log_level(0);
    }
    void run(const char* word, const str& a1, const str& a2 = str()) {
        agent().command(str(word), a1, a2, str(), str(), str(), str());
        take();
    }
    // 400 OPTIONS of the stranger, each some 28,000 bytes and with its own
    // Call-ID: in a long Via list, which the answer echoes and the record
    // of the request does not hold (the answers give way, the records of
    // received requests stay), or in the Call-ID and branch (both give way).
    void flood(bool records_too) {
        for (int n = 0; n < 400; n++) {
            const std::string id = std::to_string(flooded++) + "-";
            std::string text;
            if (records_too) {
                text = peer_request("OPTIONS", id + std::string(14000, 'c') + "@flood", 1, "", "",
                                    "z9hG4bK-" + id + std::string(14000, 'b'));
            } else {
                text = peer_request("OPTIONS", id + "@flood", 1, "", "", "z9hG4bK-" + id);
                std::string vias;
                for (int v = 0; v < 28; v++)
                    vias += "Via: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-" + id + std::to_string(v) + "-" +
                            std::string(1000, 'v') + "\r\n";
                text.insert(text.find("From: "), vias);
            }
            deliver(text, stranger);
        }
        sip_sent.clear();
    }
    // What the phone sent since the last look for the Call-ID, first lines.
    std::vector<std::string> sent_for(const std::string& call_id) {
        std::vector<std::string> out;
        for (const datagram& d : sip_sent)
            if (sip_header(d.text, "Call-ID") == call_id) out.push_back(d.text);
        return out;
    }
    size_t rings() {
        size_t n = 0;
        for (const event& e : events) n += e.word == "RING";
        return n;
    }
    int flooded = 0;
};

// How the stores came to forget the INVITE's transaction.
struct forgetting {
    const char* how;
    std::function<void()> run;
};

}  // namespace

TEST_F(InviteRepeats, ARingingCallAnswersARepeatedInviteWithItsLastProvisionalAnswer) {
    const forgetting ways[] = {
        {"our answer pushed out, the INVITE's record kept", [this] { flood(false); }},
        {"both pushed out", [this] { flood(true); }},
        // The answer's own repetitions have ended by then.
        {"the INVITE's record past its 64 x T1", [this] { advance(64 * 500 + 1); }},
    };
    const char* answers[] = {"ACKS", "PROGRESS"};
    int n = 0;
    for (const forgetting& way : ways) {
        for (const char* answer : answers) {
            SCOPED_TRACE(std::string(way.how) + ", " + answer);
            const std::string call_id = "ring" + std::to_string(n++) + "@caller";
            deliver(caller_invite(call_id), caller);
            ASSERT_EQ(agent().connections.size(), 1u);
            const str name = agent().connections.begin()->name;
            run(answer, name, name);
            const std::vector<std::string> first = sent_for(call_id);
            ASSERT_EQ(first.size(), 1u);
            const std::string provisional = first.front();
            ASSERT_EQ(provisional.compare(0, 9, "SIP/2.0 1"), 0) << provisional;

            way.run();
            sip_sent.clear();
            events.clear();
            deliver(caller_invite(call_id), caller);
            const std::vector<std::string> again = sent_for(call_id);
            ASSERT_EQ(again.size(), 1u) << "the repetition drew one answer";
            EXPECT_EQ(again.front(), provisional) << "the same answer, the same To tag";
            EXPECT_EQ(rings(), 0u) << "no second call";
            EXPECT_EQ(agent().connections.size(), 1u);


            run("REJECT", name, str("603 Decline"));
            advance(0);
            sip_sent.clear();
        }
    }
}

TEST_F(InviteRepeats, AnEndedCallsRepeatedInviteStartsNoSecondCall) {
    const struct {
        forgetting way;
        const char* drawn;  // the first line of the answer drawn, or "" for none
    } rows[] = {
        {{"both pushed out", [this] { flood(true); }}, ""},
        // The call rang 10 s: its record outlives the INVITE's.
        {{"the INVITE's record past its 64 x T1, the 487 still kept",
          [this] { advance(64 * 500 + 1 - 10000); }},
         "SIP/2.0 487 Request Terminated"},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.way.how);
        const std::string call_id = "ended" + std::to_string(n++) + "@caller";
        deliver(caller_invite(call_id), caller);
        const str name = agent().connections.begin()->name;
        run("ACKS", name, name);
        advance(10000);
        deliver(peer_request("CANCEL", call_id, 5, "", "", "z9hG4bK-call"), caller);
        const std::vector<std::string> ended = sent_for(call_id);
        ASSERT_FALSE(ended.empty());
        ASSERT_EQ(ended.back().compare(0, 11, "SIP/2.0 487"), 0) << ended.back();
        advance(0);
        ASSERT_TRUE(agent().connections.empty());

        r.way.run();
        sip_sent.clear();
        events.clear();
        deliver(caller_invite(call_id), caller);
        EXPECT_EQ(rings(), 0u) << "no second call";
        EXPECT_TRUE(agent().connections.empty());
        const std::vector<std::string> again = sent_for(call_id);
        if (*r.drawn) {
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(again.front(), ended.back());
        } else {
            EXPECT_TRUE(again.empty()) << again.front();
        }
        sip_sent.clear();
    }
}

// The records of ended calls are of fixed size and bounded: more calls
// that end at once than the bound push out the oldest records only.
TEST_F(InviteRepeats, TheRecordsOfEndedCallsAreBounded) {
    for (int i = 0; i < max_ended_invites + 10; i++) {
        const std::string call_id = "many" + std::to_string(i) + "@" + std::string(10000, 'x');
        deliver(caller_invite(call_id), "198.51.100." + std::to_string(1 + i % 200));
        ASSERT_FALSE(agent().connections.empty()) << i;
        run("REJECT", agent().connections.begin()->name, str("603 Decline"));
        advance(0);
    }
    EXPECT_EQ(agent().ended_invites.size(), static_cast<size_t>(max_ended_invites));
}

// One host that ends calls as fast as it can holds a share of the records
// of ended calls: another caller's ended call keeps its record, and the
// repeat of its INVITE, once the filter forgot it, rings nothing.
TEST_F(InviteRepeats, AHostEndingManyCallsKeepsOnlyItsShareOfTheEndedCalls) {
    const std::string call_id = "real@caller";
    deliver(caller_invite(call_id), caller);
    ASSERT_FALSE(agent().connections.empty());
    run("REJECT", agent().connections.begin()->name, str("603 Decline"));
    advance(0);
    for (int i = 0; i < 2 * max_ended_invites; i++) {
        deliver(caller_invite("flood" + std::to_string(i) + "@stranger"), "198.51.100.7");
        ASSERT_FALSE(agent().connections.empty()) << i;
        run("REJECT", agent().connections.begin()->name, str("603 Decline"));
        advance(0);
    }
    EXPECT_LE(agent().ended_invites.size(), static_cast<size_t>(max_ended_invites_per_source + 1));
    flood(true);
    sip_sent.clear();
    events.clear();
    deliver(caller_invite(call_id), caller);
    EXPECT_EQ(rings(), 0u) << "the other host's calls pushed out the ended call's record";
    EXPECT_TRUE(agent().connections.empty());
}

// Hosts that each end calls up to their share fill the records of ended
// calls between them: past the bound the host that holds the most gives
// way, so a caller whose one call ended before keeps its record, and the
// repeat of its INVITE, once the filter forgot it, rings nothing.
TEST_F(InviteRepeats, HostsAtTheirShareFillingTheEndedCallsPushOutNoCallersRecord) {
    for (const int hosts : {16, 17, 40}) {
        SCOPED_TRACE(std::to_string(hosts) + " hosts");
        const std::string call_id = "genuine" + std::to_string(hosts) + "@caller";
        deliver(caller_invite(call_id), caller);
        ASSERT_FALSE(agent().connections.empty());
        run("REJECT", agent().connections.begin()->name, str("603 Decline"));
        advance(0);
        for (int h = 0; h < hosts; h++) {
            for (int c = 0; c <= max_ended_invites_per_source; c++) {
                const std::string id = std::to_string(hosts) + "-" + std::to_string(h) + "-" + std::to_string(c);
                deliver(caller_invite(id + "@flood"), "198.51.100." + std::to_string(1 + h));
                ASSERT_FALSE(agent().connections.empty()) << h << " " << c;
                run("REJECT", agent().connections.begin()->name, str("603 Decline"));
                advance(0);
            }
        }
        EXPECT_EQ(agent().ended_invites.size(), static_cast<size_t>(max_ended_invites));
        flood(true);
        events.clear();
        deliver(caller_invite(call_id), caller);
        EXPECT_EQ(rings(), 0u) << "the hosts' ended calls pushed out the caller's";
        EXPECT_TRUE(agent().connections.empty());
        // The records end; the next row starts with none.
        advance(64 * 500 + 1);
        agent().is_ended_invite(0);
        ASSERT_TRUE(agent().ended_invites.empty());
        if (!agent().connections.empty()) {
            run("REJECT", agent().connections.begin()->name, str("603 Decline"));
            advance(0);
        }
    }
}

// Every real call comes from the configured proxy's address, so it may hold
// more records of ended calls than any other host: it is held neither to a
// host's share nor to the rule of the host that holds the most. The others
// give way among themselves, and the repeat of the proxy's oldest INVITE,
// once the filter forgot it, rings nothing.
TEST_F(InviteRepeats, AConfiguredProxysEndedCallsGiveWayToNoOtherHost) {
    const std::string proxy = "192.0.2.50";
    set_indexed(setting_id::user_outbound, 1, ("sip:" + proxy + ";lr").c_str());
    const auto end_call = [this](const std::string& call_id, const std::string& host) {
        deliver(caller_invite(call_id), host);
        ASSERT_FALSE(agent().connections.empty()) << call_id;
        run("REJECT", agent().connections.begin()->name, str("603 Decline"));
        advance(0);
    };
    const struct {
        const char* how;
        int hosts, each;  // hosts ending calls before the proxy's, and how many each
        int proxied;      // calls of the proxy
        int after;        // hosts ending one call after the proxy's
    } rows[] = {
        // 84 x 3 + 4 fill the bound; the proxy holds the most.
        {"the proxy holds the most when the bound is full", 84, 3, 4, 1},
        {"the proxy ends more calls than a host's share", 0, 0, max_ended_invites_per_source + 4, 0},
        {"the proxy fills the bound, hosts end calls after", 0, 0, max_ended_invites, 20},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.how);
        const std::string tag = std::to_string(n++) + "-";
        for (int h = 0; h < r.hosts; h++)
            for (int c = 0; c < r.each; c++)
                end_call(tag + std::to_string(h) + "-" + std::to_string(c) + "@host",
                         "198.51.100." + std::to_string(1 + h));
        for (int c = 0; c < r.proxied; c++) end_call(tag + std::to_string(c) + "@proxied", proxy);
        for (int h = 0; h < r.after; h++) end_call(tag + std::to_string(h) + "@after", "203.0.113." + std::to_string(1 + h));
        if (HasFatalFailure()) return;
        EXPECT_LE(agent().ended_invites.size(), static_cast<size_t>(max_ended_invites));
        flood(true);
        events.clear();
        // The proxy's oldest call, and the one it ended last before the hosts.
        for (const int c : {0, r.proxied - 1}) {
            deliver(caller_invite(tag + std::to_string(c) + "@proxied"), proxy);
            EXPECT_EQ(rings(), 0u) << "the proxy's ended call " << c << " rang again";
            if (!agent().connections.empty()) {
                run("REJECT", agent().connections.begin()->name, str("603 Decline"));
                advance(0);
            }
        }
        advance(64 * 500 + 1);
        agent().is_ended_invite(0);
        ASSERT_TRUE(agent().ended_invites.empty());
    }
}
