// ICMP error reports from the daemon: a report for the destination of a
// pending packet fails that packet at once, which moves it to its next
// route candidate; reports for other destinations change nothing. A report
// whose quote reproduces a pending message's own datagram far enough to
// stand for it (a request's past its branch, an answer's first 256 bytes)
// fails that message alone, and only when no other pending message starts
// alike; one that quotes the headers alone, or too little to tell, only the
// packet that made the destination's record; one that reproduces no
// pending message nothing. None fails a request already answered, nor a
// final answer to a request other than INVITE (sent again only when its
// request comes again), and an answer's failure leaves the destination's
// unreachable mark as it was.
#include <algorithm>

#include "foundation/utils.h"
#include "transport_fixture.h"

using namespace transport_test;
using dns_test::srv_data;

namespace {

constexpr int type_srv = 33;

class IcmpIntake : public transport_fixture {
protected:
    // An OPTIONS to example.test whose SRV answer names two addresses; the
    // first has been sent to.
    void send_to_two_targets() {
        send(request("OPTIONS", "sip:bob@example.test"));
        answer_none();  // NAPTR
        answer_none();  // _sip._tcp
        answer({{type_srv, srv_data(10, 0, 5060, "192.0.2.1")}, {type_srv, srv_data(20, 0, 5060, "192.0.2.2")}});
        ASSERT_EQ(sip_sent.size(), 1u);
        ASSERT_EQ(sip_sent[0].remote, "192.0.2.1:5060");
    }

    // The daemon's report; `quoted` is its Quoted header, none when empty,
    // and `quote` the payload bytes it passes on (in its Quote header, in
    // Base64 on one line), none when empty.
    void report_icmp(const std::string& remote, const std::string& body = "3 3", const std::string& quoted = "",
                     const std::string& quote = "") {
        std::string encoded = to_std(utils::base64_encode(to_str(quote)));
        encoded.erase(std::remove(encoded.begin(), encoded.end(), '\r'), encoded.end());
        encoded.erase(std::remove(encoded.begin(), encoded.end(), '\n'), encoded.end());
        feed("TUNNEL UDP ICMP LPCP/1.1\r\nName: SIP\r\nRemote: " + remote + "\r\n" +
             (quoted.empty() ? std::string() : "Quoted: " + quoted + "\r\n") +
             (quote.empty() ? std::string() : "Quote: " + encoded + "\r\n") + "CSeq: " + std::to_string(cseq++) +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        take();
    }
};

}  // namespace

TEST_F(IcmpIntake, AReportForThePendingDestinationMovesToTheNextTargetAtOnce) {
    send_to_two_targets();
    report_icmp("192.0.2.1:5060");
    EXPECT_EQ(test_support::log_lines_with("Add dirty host: udp/192.0.2.1/5060"), 1);
    ASSERT_EQ(sip_sent.size(), 2u) << "the next target is tried without waiting";
    EXPECT_EQ(sip_sent[1].remote, "192.0.2.2:5060");
    EXPECT_EQ(sip_sent[1].text, sip_sent[0].text);
    // The record of the failed destination stays until its own timer ends it.
    int records = 0;
    for (const sip_tcp_connection& c : agent().tcp_connections)
        if (to_std(c.host) == "192.0.2.1" && c.port == 5060) records++;
    EXPECT_EQ(records, 1);
    // A late report for the first target, about a datagram sent before the
    // move, leaves the packet at its new target.
    report_icmp("192.0.2.1:5060");
    EXPECT_EQ(sip_sent.size(), 2u);
    EXPECT_EQ(test_support::log_lines_with("Add dirty host"), 1);
    // The new target's back-off starts from T1.
    advance(500);
    ASSERT_EQ(sip_sent.size(), 3u);
    EXPECT_EQ(sip_sent[2].remote, "192.0.2.2:5060");
    EXPECT_TRUE(received().empty());
}

TEST_F(IcmpIntake, AReportForTheLastTargetEndsThePacketWithTheLocalFailure) {
    send(request("OPTIONS", "sip:bob@192.0.2.5"));
    ASSERT_EQ(sip_sent.size(), 1u);
    report_icmp("192.0.2.5:5060");
    EXPECT_EQ(sip_sent.size(), 1u);
    ASSERT_EQ(received().size(), 1);
    EXPECT_EQ(received().begin()->message.status, 599);
    EXPECT_TRUE(agent().pending_packets.empty());
}

TEST_F(IcmpIntake, ReportsForOtherDestinationsChangeNothing) {
    send_to_two_targets();
    const std::string other_port = "192.0.2.1:5070";
    for (const std::string& remote : {std::string("192.0.2.9:5060"), other_port, std::string("192.0.2.1"),
                                      std::string("")}) {
        report_icmp(remote);
        EXPECT_EQ(sip_sent.size(), 1u) << remote;
    }
    EXPECT_EQ(test_support::log_lines_with("Add dirty host"), 0);
    ASSERT_EQ(agent().pending_packets.size(), 1);
    // The packet goes on with its own retransmissions to the first target.
    advance(500);
    ASSERT_EQ(sip_sent.size(), 2u);
    EXPECT_EQ(sip_sent[1].remote, "192.0.2.1:5060");
}

TEST_F(IcmpIntake, AQuotedDatagramMovesItsMessageOnTheHeadersFailOnlyTheFirstAndNeitherAnAnsweredRequest) {
    // The first OPTIONS to 192.0.2.1 makes the destination's record; it is
    // answered with 100 and waits for its final answer.
    send(request("OPTIONS", "sip:bob@192.0.2.1"));
    ASSERT_EQ(sip_sent.size(), 1u);
    sip_packet trying(to_str("SIP/2.0 100 Trying\r\nVia: " + sip_header(sip_sent[0].text, "Via") +
                             "\r\nFrom: <sip:alice@example.test>;tag=a1\r\nTo: <sip:bob@192.0.2.1>\r\n"
                             "Call-ID: call-1@10.0.0.2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
    agent().receive(trying, str("udp"), str("192.0.2.1"), 5060);
    // A later OPTIONS, of another Call-ID, to a domain whose first target
    // is the same address and whose second is 192.0.2.2.
    std::string later = request("OPTIONS", "sip:bob@example.test");
    later.replace(later.find("call-1@"), 7, "call-2@");
    send(later);
    answer_none();  // NAPTR
    answer_none();  // _sip._tcp
    answer({{type_srv, srv_data(10, 0, 5060, "192.0.2.1")}, {type_srv, srv_data(20, 0, 5060, "192.0.2.2")}});
    ASSERT_EQ(sip_sent.size(), 2u);
    ASSERT_EQ(sip_sent[1].remote, "192.0.2.1:5060");
    ASSERT_EQ(agent().pending_packets.size(), 2);

    const std::string first = sip_sent[0].text;
    const std::string second = sip_sent[1].text;
    struct row {
        const char* quoted;  // the report's Quoted header; none when empty
        std::string quote;   // the bytes it passes on; none when empty
        const char* next_remote;  // where the later OPTIONS goes at once; nowhere when empty
    };
    const row rows[] = {
        // A daemon that does not say, and a quote of the headers alone:
        // the packet of the record, answered, stays; the later one waits.
        {"", "", ""},
        {"headers", "", ""},
        // A quote of the answered one's datagram: it stays, and the later
        // one is not its to fail.
        {"datagram", first, ""},
        // A quote of the later OPTIONS' datagram: it moves on.
        {"datagram", second, "192.0.2.2:5060"},
    };
    for (const row& r : rows) {
        const size_t before = sip_sent.size();
        report_icmp("192.0.2.1:5060", "3 3", r.quoted, r.quote);
        if (*r.next_remote == 0) {
            EXPECT_EQ(sip_sent.size(), before) << r.quoted;
            EXPECT_EQ(test_support::log_lines_with("Add dirty host"), 0) << r.quoted;
        } else {
            ASSERT_EQ(sip_sent.size(), before + 1) << r.quoted;
            EXPECT_EQ(sip_sent.back().remote, r.next_remote) << r.quoted;
            EXPECT_NE(sip_sent.back().text.find("call-2@"), std::string::npos) << r.quoted;
            EXPECT_EQ(test_support::log_lines_with("Add dirty host: udp/192.0.2.1/5060"), 1) << r.quoted;
        }
        EXPECT_EQ(agent().pending_packets.size(), 2) << r.quoted;
    }
    for (const received_message& r : received()) EXPECT_NE(r.message.status, 599) << "no local failure answer";
}

namespace {

// What is pending at one host: two OPTIONS of the phone, A (which made the
// destination's record) and B, and its answer (481) to a BYE the host sent
// outside any dialog, whose Via list, the answer's first 390 bytes, the
// host wrote. Before them an OPTIONS there ran out its time: no longer
// pending.
struct host_scene {
    std::string host;
    std::string a, b, answer, ended;  // the datagrams as sent
};

std::string with_call_id(std::string text, const std::string& call) {
    text.replace(text.find("call-1@"), 7, call + "@");
    return text;
}

// The end of the value of a request's top Via branch in its text.
size_t branch_end(const std::string& text) {
    const size_t at = text.find(";branch=");
    return text.find_first_of(";,\r", at + 1);
}

}  // namespace

TEST_F(IcmpIntake, AQuoteFailsOnlyThePendingMessageItReproducesFarEnoughToStandForIt) {
    // A destination reported failed stays marked for 30 s.
    set(setting_id::dirty_host_ttl, "30");
    int scenes = 0;
    const auto set_up = [&]() {
        host_scene scene;
        const std::string n = std::to_string(++scenes);
        scene.host = "192.0.2." + std::to_string(20 + scenes);
        send(with_call_id(request("OPTIONS", "sip:bob@" + scene.host), "ended" + n));
        scene.ended = sip_sent.back().text;
        advance(120000);  // its lifetime and the destination's record's end
        send(with_call_id(request("OPTIONS", "sip:bob@" + scene.host), "a" + n));
        scene.a = sip_sent.back().text;
        send(with_call_id(request("OPTIONS", "sip:bob@" + scene.host), "b" + n));
        scene.b = sip_sent.back().text;
        std::string vias = "Via: SIP/2.0/UDP " + scene.host + ":5060;branch=z9hG4bK-stranger" + n + "\r\n";
        for (int i = 0; i < 3; i++)
            vias += "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-" + std::string(50, 'v') + "\r\n";
        current_phone = phones.begin();
        agent().receive_packet(to_str("BYE sip:alice@10.0.0.2 SIP/2.0\r\n" + vias +
                                      "From: <sip:mallory@example.test>;tag=m1\r\nTo: <sip:alice@10.0.0.2>;tag=gone\r\n"
                                      "Call-ID: stranger-" + n + "@x\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n"),
                               str("udp"), str(scene.host.c_str()), 5060);
        take();
        EXPECT_EQ(sip_sent.back().remote, scene.host + ":5060");
        scene.answer = sip_sent.back().text;
        EXPECT_EQ(scene.answer.compare(0, 12, "SIP/2.0 481 "), 0) << scene.answer;
        return scene;
    };

    struct row {
        const char* what;
        const char* quoted;  // the report's Quoted header; none when empty
        std::function<std::string(const host_scene&)> quote;  // none when empty
        const char* fails;  // the messages failed: "a", "b", "answer" or none
    };
    const auto none = [](const host_scene&) { return std::string(); };
    const std::vector<row> rows = {
        // The answer to the BYE goes again only when the BYE does: a
        // report about it fails nothing.
        {"the answer's first 300 bytes, all of them the stranger's", "datagram",
         [](const host_scene& s) { return s.answer.substr(0, 300); }, ""},
        {"all of the answer", "datagram", [](const host_scene& s) { return s.answer; }, ""},
        {"the answer's first 255 bytes: as good as the headers", "datagram",
         [](const host_scene& s) { return s.answer.substr(0, 255); }, "a"},
        {"all of B, one of two requests pending there", "datagram", [](const host_scene& s) { return s.b; }, "b"},
        {"B up to the end of its branch", "datagram",
         [](const host_scene& s) { return s.b.substr(0, branch_end(s.b)); }, "b"},
        {"B short of its branch's last byte: as good as the headers", "datagram",
         [](const host_scene& s) { return s.b.substr(0, branch_end(s.b) - 1); }, "a"},
        {"all of A", "datagram", [](const host_scene& s) { return s.a; }, "a"},
        {"a request no longer pending", "datagram", [](const host_scene& s) { return s.ended; }, ""},
        {"B with a byte of its branch changed", "datagram",
         [](const host_scene& s) {
             std::string changed = s.b;
             changed[branch_end(s.b) - 1] ^= 1;
             return changed;
         },
         ""},
        {"a datagram vouched for without its bytes", "datagram", none, "a"},
        {"the headers alone", "headers", none, "a"},
        {"a daemon that does not say", "", none, "a"},
    };
    for (const row& r : rows) {
        const host_scene scene = set_up();
        const std::string dirty = "Add dirty host: udp/" + scene.host + "/5060";
        ASSERT_EQ(test_support::log_lines_with(dirty), 0) << r.what;
        report_icmp(scene.host + ":5060", "3 3", r.quoted, r.quote(scene));
        // A failed request ends at once with its local failure answer (it
        // has no other destination).
        const auto failed = [&](const char* call) {
            for (const received_message& m : received())
                if (m.message.status == 599 && to_std(m.message.call_id).find(call) == 0)
                    return true;
            return false;
        };
        const std::string n = std::to_string(scenes);
        const bool a = failed(("a" + n + "@").c_str());
        const bool b = failed(("b" + n + "@").c_str());
        const int marks = test_support::log_lines_with(dirty);
        const bool answer = marks - (a ? 1 : 0) - (b ? 1 : 0) == 1;
        std::string fails = std::string(a ? "a" : "") + (b ? "b" : "") + (answer ? "answer" : "");
        EXPECT_EQ(fails, r.fails) << r.what << " (" << marks << " destinations failed)";
        // Only a request's failure marks the destination: an answer, which
        // a stranger may draw at will, vouches for nothing but itself.
        EXPECT_EQ(agent().is_dirty_host(str("udp"), str(scene.host.c_str()), 5060), a || b) << r.what;
    }
}

namespace {

// An answer of the phone's to an INVITE that `host` sent, with the Vias the
// host wrote (the first 256 bytes of the answer when they are long) and a
// Call-ID of its own.
std::string invite_answer(const std::string& host, const std::string& vias, const std::string& call) {
    return "SIP/2.0 486 Busy Here\r\n" + vias + "From: <sip:mallory@example.test>;tag=m1\r\n"
           "To: <sip:alice@10.0.0.2>;tag=p1\r\nCall-ID: " + call + "@" + host +
           "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
}

std::string long_vias(const std::string& host, const std::string& tag) {
    std::string vias = "Via: SIP/2.0/UDP " + host + ":5060;branch=z9hG4bK-" + tag + "\r\n";
    for (int i = 0; i < 3; i++) vias += "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-" + std::string(60, 'v') + "\r\n";
    return vias;
}

}  // namespace

TEST_F(IcmpIntake, AReportFailsAtMostOneAnswerAndAQuoteManyAnswersShareFailsNone) {
    struct scene {
        std::string host, shared, lone;  // one of the 40 answers alike, the one of its own start
    };
    int scenes = 0;
    // A host draws 40 answers to INVITEs alike in their first 256 bytes
    // (its Vias), and one of its own start.
    const auto set_up = [&]() {
        scene s;
        s.host = "192.0.2." + std::to_string(40 + ++scenes);
        const std::string vias = long_vias(s.host, "shared");
        for (int i = 0; i < 40; i++) {
            send_reply(invite_answer(s.host, vias, "shared-" + std::to_string(i)), "udp", s.host.c_str(), 5060);
            s.shared = sip_sent.back().text;
        }
        send_reply(invite_answer(s.host, long_vias(s.host, "lone"), "lone"), "udp", s.host.c_str(), 5060);
        s.lone = sip_sent.back().text;
        return s;
    };
    struct row {
        const char* what;
        std::function<std::string(const scene&)> quote;
        int shared_resent;  // of the 40 answers, those still repeated after the report
        bool lone_resent;
    };
    const std::vector<row> rows = {
        {"the start the 40 share", [](const scene& s) { return s.shared.substr(0, 300); }, 40, true},
        {"all of one of the 40", [](const scene& s) { return s.shared; }, 40, true},
        {"the one answer of its own start", [](const scene& s) { return s.lone.substr(0, 300); }, 40, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const scene s = set_up();
        ASSERT_GE(s.shared.size(), 300u);
        const size_t from = sip_sent.size();
        report_icmp(s.host + ":5060", "3 3", "datagram", r.quote(s));
        advance(1000);
        const auto resent = [&](const std::string& call) {
            for (size_t i = from; i < sip_sent.size(); i++)
                if (sip_sent[i].text.find("Call-ID: " + call + "@" + s.host + "\r\n") != std::string::npos) return true;
            return false;
        };
        int shared_resent = 0;
        for (int i = 0; i < 40; i++) shared_resent += resent("shared-" + std::to_string(i));
        EXPECT_EQ(shared_resent, r.shared_resent);
        EXPECT_EQ(resent("lone"), r.lone_resent);
        // No answer's failure marks the host.
        EXPECT_FALSE(agent().is_dirty_host(str("udp"), str(s.host.c_str()), 5060));
    }
}

TEST_F(IcmpIntake, AnAnswersFailureLeavesTheDestinationsMarkAsItWas) {
    // A destination reported failed stays marked for 30 s.
    set(setting_id::dirty_host_ttl, "30");
    const std::string host = "192.0.2.41";
    // A stranger draws an answer to an INVITE and one to a BYE, sent from
    // the host, before the host fails for real.
    send_reply(invite_answer(host, long_vias(host, "i"), "invite"), "udp", host.c_str(), 5060);
    const std::string invite_answer_text = sip_sent.back().text;
    std::string bye = invite_answer(host, long_vias(host, "b"), "bye");
    bye.replace(bye.find("486 Busy Here"), 13, "481 Call/Transaction Does Not Exist");
    bye.replace(bye.find("1 INVITE"), 8, "1 BYE");
    send_reply(bye, "udp", host.c_str(), 5060);
    const std::string bye_answer_text = sip_sent.back().text;
    // The phone's OPTIONS there fails: the mark is set now, until 30 s on.
    send(with_call_id(request("OPTIONS", "sip:bob@" + host), "own"));
    report_icmp(host + ":5060", "3 3", "datagram", sip_sent.back().text);
    ASSERT_TRUE(agent().is_dirty_host(str("udp"), str(host.c_str()), 5060));
    // Each second for 29 s, a report quotes one of the answers.
    for (int second = 1; second < 30; second++) {
        advance(1000);
        report_icmp(host + ":5060", "3 3", "datagram", (second % 2 ? invite_answer_text : bye_answer_text).substr(0, 300));
    }
    EXPECT_TRUE(agent().is_dirty_host(str("udp"), str(host.c_str()), 5060));
    advance(1500);
    EXPECT_FALSE(agent().is_dirty_host(str("udp"), str(host.c_str()), 5060))
        << "the reports about the answers extended the mark";
    EXPECT_EQ(test_support::log_lines_with("Add dirty host: udp/" + host + "/5060"), 1);
}

// A reliable provisional answer goes again by itself until its PRACK comes,
// and stands for a report about its start only until then: once the PRACK
// came, a report that quotes the start it shared with another answer
// stands for that other one alone.
TEST_F(IcmpIntake, AReliableProvisionalAnswerStandsForNoReportOnceItsPrackCame) {
    const std::string host = "192.0.2.60";
    const std::string vias = long_vias(host, "shared");
    const auto reliable = [&](const std::string& call) {
        std::string text = invite_answer(host, vias, call);
        text.replace(text.find("486 Busy Here"), 13, "183 Session Progress");
        text.insert(text.find("Content-Length:"), "Require: 100rel\r\nRSeq: 1\r\n");
        send_reply(text, "udp", host.c_str(), 5060);
        return sip_sent.back().text;
    };
    const std::string first = reliable("first");
    const std::string second = reliable("second");
    ASSERT_EQ(first.substr(0, 300), second.substr(0, 300));
    // The answers sent again in the next second: "first", "second", both or
    // none.
    const auto resent_within_a_second = [&]() {
        const size_t from = sip_sent.size();
        advance(1000);
        std::string resent;
        for (const char* call : {"first", "second"})
            for (size_t i = from; i < sip_sent.size(); i++)
                if (sip_sent[i].text.find(std::string("Call-ID: ") + call + "@" + host + "\r\n") != std::string::npos) {
                    resent += resent.empty() ? call : std::string(" ") + call;
                    break;
                }
        return resent;
    };
    // Both are repeated: the start they share stands for neither.
    report_icmp(host + ":5060", "3 3", "datagram", second.substr(0, 300));
    EXPECT_EQ(resent_within_a_second(), "first second");
    // The first one's PRACK: it goes no more, and the start stands for the
    // second one, whose repetitions the report ends.
    sip_packet matched;
    current_phone = phones.begin();
    agent().check_received_packet(
        received_from("PRACK sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP " + host +
                          ":5060;branch=z9hG4bK-pr1\r\nFrom: <sip:mallory@example.test>;tag=m1\r\n"
                          "To: <sip:alice@10.0.0.2>\r\nCall-ID: first@" + host +
                          "\r\nCSeq: 2 PRACK\r\nRAck: 1 1 INVITE\r\nContent-Length: 0\r\n\r\n",
                      "udp", host.c_str()),
        str("udp"), matched);
    report_icmp(host + ":5060", "3 3", "datagram", second.substr(0, 300));
    EXPECT_EQ(resent_within_a_second(), "") << "the report stood for no answer";
}
