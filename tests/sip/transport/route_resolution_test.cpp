// Route resolution with the phone's resolver: DNS questions leave on the
// DNS tunnels and the answers are fed back as the daemon hands them over.
#include "sip/transport/naptr.h"
#include "sip/transport/route_resolution.h"
#include "transport_fixture.h"

using namespace transport_test;
using dns_test::a_data;
using dns_test::naptr_data;
using dns_test::srv_data;

namespace {

constexpr int type_a = 1;
constexpr int type_srv = 33;
constexpr int type_naptr = 35;

class RouteResolution : public transport_fixture {
protected:
    // The candidates left on the newest pending packet.
    std::vector<std::string> candidates() {
        std::vector<std::string> out;
        if (agent().pending_packets.empty()) return out;
        for (const str& c : agent().pending_packets.begin()->candidates) out.push_back(to_std(c));
        return out;
    }
    // A copy of the last message the stack was handed; null when none.
    const sip_packet* last_received() {
        const received_messages all = received();
        if (all.empty()) return nullptr;
        last_message = all.last()->message;
        return &last_message;
    }
    sip_packet last_message;
};

}  // namespace

TEST_F(RouteResolution, NaptrLeadsToSrvAndAddress) {
    send(request("INVITE", "sip:bob@example.test"));
    EXPECT_EQ(next_question(), "example.test/35");
    // Order 10 over TCP is taken; order 20 over UDP is never looked at.
    answer({{type_naptr, naptr_data(20, 50, "s", "SIP+D2U", "", "_sip._udp.example.test")},
            {type_naptr, naptr_data(10, 50, "s", "SIP+D2T", "", "_sip._tcp.example.test")}});
    EXPECT_EQ(next_question(), "_sip._tcp.example.test/33");
    EXPECT_EQ(candidates(), std::vector<std::string>{"srv tcp _sip._tcp.example.test"});
    answer({{type_srv, srv_data(20, 0, 5090, "backup.example.test")},
            {type_srv, srv_data(10, 0, 5070, "sip1.example.test")}});
    // Priority 10 first.
    EXPECT_EQ(next_question(), "sip1.example.test/1");
    EXPECT_EQ(candidates(), (std::vector<std::string>{"a tcp sip1.example.test 5070", "a tcp backup.example.test 5090"}));
    // Only the first address of the answer is used.
    answer({{type_a, a_data(192, 0, 2, 10)}, {type_a, a_data(192, 0, 2, 11)}});
    // The request leaves on a TCP tunnel to the first target.
    EXPECT_TRUE(sip_sent.empty());
    bool opened = false;
    for (const lpcp_message& m : others)
        opened = opened || (m.line() == "TUNNEL TCP RSETUP LPCP/1.1" && m.header("Remote").find(":5070") != std::string::npos);
    std::string lines;
    for (const lpcp_message& m : others) lines += m.line() + " " + m.header("Remote") + "\n";
    EXPECT_TRUE(opened) << lines;
}

TEST_F(RouteResolution, NaptrOverUdpSendsToTheSrvTarget) {
    send(request("OPTIONS", "sip:bob@example.test"));
    answer({{type_naptr, naptr_data(10, 50, "S", "SIP+D2U", "", "_sip._udp.example.test")}});
    EXPECT_EQ(next_question(), "_sip._udp.example.test/33");
    answer({{type_srv, srv_data(0, 0, 5070, "sip1.example.test")}});
    EXPECT_EQ(next_question(), "sip1.example.test/1");
    answer({{type_a, a_data(192, 0, 2, 10)}});
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(sip_sent[0].remote, "192.0.2.10:5070");
    EXPECT_EQ(sip_sent[0].text.rfind("OPTIONS sip:bob@example.test SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-", 0), 0u)
        << sip_sent[0].text;
    const pending_packet& p = *agent().pending_packets.begin();
    EXPECT_EQ(p.failure_code, 599);
    EXPECT_EQ(to_std(p.transport) + " " + to_std(p.host) + " " + std::to_string(p.port), "udp 192.0.2.10 5070");
}

TEST_F(RouteResolution, WithoutNaptrSrvOverTcpAndUdpThenTheAddress) {
    send(request("OPTIONS", "sip:bob@example.test"));
    answer_none();
    EXPECT_EQ(candidates(), (std::vector<std::string>{"srv tcp _sip._tcp.example.test", "srv udp _sip._udp.example.test",
                                                      "a udp example.test 5060"}));
    EXPECT_EQ(next_question(), "_sip._tcp.example.test/33");
    answer_none();
    EXPECT_EQ(next_question(), "_sip._udp.example.test/33");
    answer_none();
    EXPECT_EQ(next_question(), "example.test/1");
    answer({{type_a, a_data(192, 0, 2, 40)}});
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(sip_sent[0].remote, "192.0.2.40:5060");
}

TEST_F(RouteResolution, BehindNatTheTcpSrvIsLeftOut) {
    set(setting_id::ip_adr2, "203.0.113.9");
    set(setting_id::sip_port2, "5060");
    send(request("OPTIONS", "sip:bob@example.test"));
    answer_none();
    EXPECT_EQ(candidates(), (std::vector<std::string>{"srv udp _sip._udp.example.test", "a udp example.test 5060"}));
}

TEST_F(RouteResolution, DirectUrlForms) {
    const struct {
        const char* uri;
        const char* remote;
    } rows[] = {
        {"sip:bob@192.0.2.10", "192.0.2.10:5060"},
        {"sip:bob@192.0.2.10:5080", "192.0.2.10:5080"},
        {"sip:bob@example.test;maddr=192.0.2.12", "192.0.2.12:5060"},
        {"sip:bob@example.test:5099;maddr=192.0.2.13", "192.0.2.13:5099"},
    };
    for (const auto& r : rows) {
        sip_sent.clear();
        send(request("OPTIONS", r.uri));
        EXPECT_TRUE(questions.empty()) << r.uri;
        ASSERT_EQ(sip_sent.size(), 1u) << r.uri;
        EXPECT_EQ(sip_sent[0].remote, r.remote);
    }
    // A name with a port asks only for its address.
    send(request("OPTIONS", "sip:bob@pbx.example.test:5062"));
    EXPECT_EQ(next_question(), "pbx.example.test/1");
    sip_sent.clear();
    answer({{type_a, a_data(192, 0, 2, 14)}});
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(sip_sent[0].remote, "192.0.2.14:5062");
}

TEST_F(RouteResolution, TheOutboundProxyComesBehindEnumAndBeforeTheTarget) {
    set_indexed(setting_id::user_outbound, 1, "proxy.example.test:5070");
    send(request("OPTIONS", "sip:+4930123@example.test;user=phone;phone=yes"), nullptr, 0);
    EXPECT_EQ(next_question(), "3.2.1.0.3.9.4.e164.arpa/35");
    EXPECT_EQ(candidates(), (std::vector<std::string>{"enum 3.2.1.0.3.9.4.e164.arpa",
                                                      "url ? sip:proxy.example.test:5070"}));
    // Line -1 never uses the proxy.
    send(request("OPTIONS", "sip:bob@example.test"), nullptr, -1);
    EXPECT_EQ(candidates(), std::vector<std::string>{"url ? sip:bob@example.test"});
}

TEST_F(RouteResolution, AnE164TargetWithAnE2URecordIsRedirectedLocally) {
    send(request("INVITE", "sip:+4930123@example.test;user=phone;phone=yes"));
    EXPECT_EQ(next_question(), "3.2.1.0.3.9.4.e164.arpa/35");
    answer({{type_naptr, naptr_data(10, 100, "u", "E2U+sip", "!^.*$!sip:carol@example.test!", "")}});
    EXPECT_TRUE(sip_sent.empty());
    const sip_packet* r = last_received();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(to_std(r->reason), "ENUM Redirection");
    EXPECT_EQ(r->local_answer, 1);
    ASSERT_EQ(r->contact.size(), 1);
    EXPECT_EQ(to_std(r->contact.begin()->uri), "sip:carol@example.test");
    EXPECT_EQ(to_std(r->call_id), "call-1@10.0.0.2");
    EXPECT_EQ(to_std(r->cseq_method), "INVITE");
    ASSERT_EQ(r->via.size(), 1);
    EXPECT_NE(to_std(*r->via.begin()).find("{x-drux-if"), std::string::npos);
    // The request counts as answered; the URL candidate waits for nothing.
    ASSERT_FALSE(agent().pending_packets.empty());
    EXPECT_EQ(agent().pending_packets.begin()->answered, 1);
}

TEST_F(RouteResolution, AnEnumRecordWithFlagSGoesOnToTheTarget) {
    send(request("INVITE", "sip:+4930123@192.0.2.50;phone=yes"));
    answer({{type_naptr, naptr_data(10, 100, "s", "E2U+sip", "", "_sip._udp.example.test")}});
    EXPECT_TRUE(received().empty());
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(sip_sent[0].remote, "192.0.2.50:5060");
}

// The route tries first, within one NAPTR order, the record of the highest
// preference (drawn as a weight: the heavier, the likelier), and the set the
// resolver keeps of an answer of more than 8 records still holds it. Each
// row asks of a name of its own; the draw is seeded.
TEST_F(RouteResolution, TheRecordOfTheHighestPreferenceOfAnOrderIsTriedFirst) {
    struct rec {
        int order;
        int preference;
    };
    struct row {
        const char* what;
        std::vector<rec> records;  // each names its place: t0, t1...
        bool enum_domain;          // E2U+sip records of a telephone number
        const char* first;         // the target tried first
    };
    std::vector<rec> heavy_last(9, rec{10, 0});
    heavy_last.push_back(rec{10, 1000});
    std::vector<rec> heavy_among_light;
    for (int i = 0; i < 11; i++) heavy_among_light.push_back(rec{10, i == 9 ? 60000 : i + 1});
    std::vector<rec> heavy_at_a_worse_order(9, rec{10, 0});
    heavy_at_a_worse_order.push_back(rec{20, 1000});
    const row rows[] = {
        {"nine of preference 0, then one of 1000", heavy_last, false, "t9"},
        {"one of 60000 among ten of 1 to 10", heavy_among_light, false, "t9"},
        {"a worse order is tried later, whatever its preference", heavy_at_a_worse_order, false, "t0"},
        {"ENUM: nine of preference 0, then one of 1000", heavy_last, true, "t9"},
        {"ENUM: one of 60000 among ten of 1 to 10", heavy_among_light, true, "t9"},
    };
    srandom(11);
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        n++;
        const std::string domain = "r" + std::to_string(n) + ".example.test";
        if (r.enum_domain)
            send(request("INVITE", "sip:+49301" + std::to_string(n) + "@" + domain + ";user=phone;phone=yes"));
        else
            send(request("OPTIONS", "sip:bob@" + domain));
        // Targets of the row's own: a name already asked for is not asked
        // again.
        std::vector<record> records;
        for (size_t i = 0; i < r.records.size(); i++) {
            const std::string target = "t" + std::to_string(i) + "." + domain;
            const rec& x = r.records[i];
            records.push_back({type_naptr, r.enum_domain ? naptr_data(x.order, x.preference, "u", "E2U+sip",
                                                                      "!^.*$!sip:bob@" + target + "!", "")
                                                         : naptr_data(x.order, x.preference, "s", "SIP+D2U", "", target)});
        }
        const int received_before = received().size();
        answer(records);
        if (r.enum_domain) {
            ASSERT_EQ(received().size(), received_before + 1);
            const sip_packet* redirect = last_received();
            ASSERT_NE(redirect, nullptr);
            ASSERT_EQ(redirect->contact.size(), 1);
            EXPECT_EQ(to_std(redirect->contact.begin()->uri), "sip:bob@" + std::string(r.first) + "." + domain);
        } else {
            EXPECT_EQ(next_question(), std::string(r.first) + "." + domain + "/33");
        }
        // The next row's question is the only one open.
        take();
        questions.clear();
    }
}

TEST_F(RouteResolution, AnEnumCandidateWithoutDomainFailsAtOnce) {
    send(request("INVITE", "sip:bob@example.test;phone=yes"));
    EXPECT_TRUE(questions.empty());
    const sip_packet* r = last_received();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(agent().pending_packets.empty());
}

TEST_F(RouteResolution, AnUnknownCandidateFailsAtOnce) {
    send(request("OPTIONS", "sip:bob@example.test"), "carrier-pigeon 192.0.2.1 5060");
    EXPECT_EQ(test_support::log_lines_with("Internal error: Unknown DNS resolve type carrier-pigeon"), 1);
    const sip_packet* r = last_received();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 404);
}

TEST_F(RouteResolution, ANaptrLoopEndsAfterTheExpansionBound) {
    // The record leads back to the URL it came from.
    send(request("OPTIONS", "sip:loop.example.test"));
    answer({{type_naptr, naptr_data(10, 10, "u", "SIP+D2U", "!^.*$!sip:loop.example.test!", "")}});
    EXPECT_EQ(test_support::log_lines_with("more than 32 route expansions"), 1);
    const sip_packet* r = last_received();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(agent().pending_packets.empty());
}

TEST_F(RouteResolution, AnAnswerWhoseRecordsAreAllRefusedIsNotAskedAgain) {
    // The resolver refuses a record with a blank in a field: the answer
    // leaves a negative entry, and the routing goes on without the record.
    send(request("OPTIONS", "sip:bob@example.test"));
    EXPECT_EQ(next_question(), "example.test/35");
    answer({{type_naptr, naptr_data(10, 10, "s s", "SIP+D2U", "", "_sip._udp.example.test")}});
    int asked_again = 0;
    for (int i = 0; i < 40 && !questions.empty(); i++) {
        asked_again += next_question() == "example.test/35";
        answer_none();
    }
    EXPECT_EQ(asked_again, 0);
    EXPECT_TRUE(questions.empty());
    const sip_packet* r = last_received();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(agent().pending_packets.empty());
}

TEST_F(RouteResolution, AMessageAsksABoundedNumberOfQuestions) {
    // The SRV sets name forty targets (a set takes eight), each an alias of
    // TTL 0 to a name never asked before, and so is every name after: the
    // lookups ask along until the message's bound.
    send(request("OPTIONS", "sip:bob@example.test"));
    int aliases = 0;
    const int asked = serve(
        [&aliases](const std::string& name, int qtype) {
            std::vector<owned_record> records;
            if (qtype == type_a)
                records.push_back({name, 5, 0, dns_test::name_data("n" + std::to_string(++aliases) + ".example.test")});
            for (int i = 0; qtype == type_srv && i < 40; i++)
                records.push_back({name, type_srv, 300, srv_data(10, 1, 5060, "t" + std::to_string(i) + ".example.test")});
            return records;
        },
        100);
    EXPECT_EQ(asked, 32);
    EXPECT_EQ(test_support::log_lines_with("32 DNS questions asked, giving up"), 1);
    const sip_packet* r = last_received();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 404);
    EXPECT_TRUE(agent().pending_packets.empty());
}

// DNS servers that fail to answer are not a name that does not exist: a
// request whose lookups all met failures of the servers (SERVFAIL, REFUSED)
// fails as timed out, while name errors leave the local 404.
TEST_F(RouteResolution, AFailedDnsServerTimesTheRequestOutInsteadOfNotFound) {
    struct row {
        const char* what;
        int flags;
        int status;
        const char* reason;
    } rows[] = {
        {"name error", 0x8183, 404, "Not Found"},
        {"server failure", 0x8182, 408, "DNS Server Failure"},
        {"refused", 0x8185, 408, "DNS Server Failure"},
        {"truncated, without records", 0x8380, 408, "DNS Server Failure"},
    };
    int n = 0;
    for (const row& r : rows) {
        send(request("OPTIONS", "sip:bob@h" + std::to_string(n++) + ".example.test"));
        int asked = 0;
        for (; asked < 10 && !questions.empty(); asked++) answer({}, r.flags);
        EXPECT_EQ(asked, 4) << r.what;  // NAPTR, two SRV, the address
        const sip_packet* answer = last_received();
        ASSERT_NE(answer, nullptr) << r.what;
        EXPECT_EQ(answer->status, r.status) << r.what;
        EXPECT_EQ(to_std(answer->reason), r.reason) << r.what;
        EXPECT_TRUE(agent().pending_packets.empty()) << r.what;
        log_buffer_clear();
    }
}

// A server that fails only some questions (here the NAPTR one) leaves the
// others to find the destination.
TEST_F(RouteResolution, AServerFailingOneQuestionStillLetsTheOthersRoute) {
    send(request("OPTIONS", "sip:bob@example.test"));
    EXPECT_EQ(next_question(), "example.test/35");
    answer({}, 0x8182);
    answer_none();
    answer_none();
    EXPECT_EQ(next_question(), "example.test/1");
    answer({{type_a, a_data(192, 0, 2, 40)}});
    ASSERT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(sip_sent[0].remote, "192.0.2.40:5060");
}

// A server that never answers keeps a request waiting through lookup after
// lookup (each given up after 45.5 s): shortly before its lifetime ends the
// request fails as timed out, instead of going without any answer.
TEST_F(RouteResolution, ARequestTheDnsServerKeepsWaitingTimesOutWithinItsLifetime) {
    send(request("OPTIONS", "sip:bob@example.test"));
    EXPECT_EQ(next_question(), "example.test/35");
    advance(pending_lifetime_ms - 1001);
    EXPECT_EQ(last_received(), nullptr);
    ASSERT_EQ(agent().pending_packets.size(), 1);
    advance(1);
    const sip_packet* answer = last_received();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->status, 408);
    EXPECT_EQ(to_std(answer->reason), "DNS Server Failure");
    EXPECT_TRUE(agent().pending_packets.empty());
    EXPECT_EQ(test_support::log_lines_with("the DNS servers did not answer within the message's lifetime"), 1);
}

TEST_F(RouteResolution, UnusableDestinationsAreNeverWritten) {
    EXPECT_TRUE(is_usable_host(str("192.0.2.1")));
    EXPECT_TRUE(is_usable_host(str("sip.example.test")));
    for (const char* bad : {"", "a b", "a\tb", "a\r\nName: X", "a\nb"}) EXPECT_FALSE(is_usable_host(str(bad))) << bad;
    EXPECT_FALSE(is_usable_host(str("a\0b", 3)));
    send(request("OPTIONS", "sip:bob@example.test"), "udp 192.0.2.1 70000");
    EXPECT_TRUE(sip_sent.empty());
    EXPECT_EQ(last_received()->status, 599);
    // A NAPTR target that could not stand as one word is no target.
    pending_packet record;
    record.candidates.push_back(str("url ? sip:example.test"));
    naptr_url_step(record, str("sip:example.test"), false, str("10 10 u SIP+D2U - bad\ttarget\r\n"));
    EXPECT_TRUE(record.candidates.empty());
    EXPECT_EQ(test_support::log_lines_with("NAPTR: target"), 1);
}

TEST(NaptrWords, ServicesAndFlags) {
    const struct {
        const char* services;
        int followed;
    } rows[] = {
        {"SIP+D2U", naptr_d2u},      {"sip+d2t", naptr_d2t},   {"E2U+sip", naptr_e2u},
        {"e2u::+SIP", naptr_e2u},    {"SIP+D2U+D2T", naptr_d2u | naptr_d2t},
        {"SIP+D2W", 0},              {"SIP+D2S", 0},           {"SIPS+D2T", 0},
        {"E2U+web:http", 0},         {"D2U", 0},               {"SIP+D2UX", 0},
        {"", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(followed_naptr_services(str(r.services)), r.followed) << r.services;
    bool s, a, u, p;
    parse_naptr_flags(str("sAx"), s, a, u, p);
    EXPECT_TRUE(s && a && !u && !p);
    parse_naptr_flags(str("Pu"), s, a, u, p);
    EXPECT_TRUE(!s && !a && u && p);
}

TEST(NaptrUrlStep, OneRecordGivesItsCandidatesInReverseOrder) {
    pending_packet record;
    record.candidates.push_back(str("url ? sip:example.test"));
    record.candidates.push_back(str("later"));
    naptr_url_step(record, str("sip:example.test"), false,
                   str("10 10 su SIP+D2U - t.example.test\r\n20 10 s SIP+D2T - other.example.test\r\n"));
    std::vector<std::string> got;
    for (const str& c : record.candidates) got.push_back(to_std(c));
    EXPECT_EQ(got, (std::vector<std::string>{"url udp t.example.test", "srv udp t.example.test", "later"}));

    pending_packet flagless;
    flagless.candidates.push_back(str("url ? sip:example.test"));
    naptr_url_step(flagless, str("sip:example.test"), true, str("10 10 - SIP+D2T - t.example.test\r\n"));
    EXPECT_TRUE(flagless.candidates.empty());
}

TEST(WeightedOrder, LowerPriorityFirstAndEveryLineOnce) {
    srandom(7);
    for (int round = 0; round < 50; round++) {
        const list_str order = weighted_order(str("20 5 c 1\r\n10 0 a 1\r\n10 60 b 1\r\n\r\n30 0 d 1\r\n"));
        std::vector<std::string> targets;
        for (const str& line : order) targets.push_back(to_std(line.get_field(2, ' ')));
        ASSERT_EQ(targets.size(), 4u);
        EXPECT_TRUE((targets[0] == "a" && targets[1] == "b") || (targets[0] == "b" && targets[1] == "a"));
        EXPECT_EQ(targets[2], "c");
        EXPECT_EQ(targets[3], "d");
    }
    EXPECT_TRUE(weighted_order(str("")).empty());
}

// The first server of an SRV set stays silent past the request's lifetime
// (T1 of a second: its datagrams end at 63 s): the request, the phone's own,
// moves on to the next server, whose name is looked up with the time of a
// transaction, not failed at once for a lifetime already over.
TEST_F(RouteResolution, ANextServerLookedUpAfterTheLifetimeStillGetsTheRequest) {
    set(setting_id::sip_retry_t1, "1000");
    send(request("OPTIONS", "sip:bob@example.test"));
    answer({{type_naptr, naptr_data(10, 50, "S", "SIP+D2U", "", "_sip._udp.example.test")}});
    answer({{type_srv, srv_data(10, 0, 5070, "sip1.example.test")}, {type_srv, srv_data(20, 0, 5070, "sip2.example.test")}});
    answer({{type_a, a_data(192, 0, 2, 10)}});
    ASSERT_FALSE(sip_sent.empty());
    EXPECT_EQ(sip_sent.back().remote, "192.0.2.10:5070");
    advance(64000);
    EXPECT_EQ(last_received(), nullptr) << "failed: " << last_message.status << " " << to_std(last_message.reason);
    EXPECT_EQ(next_question(), "sip2.example.test/1");
    answer({{type_a, a_data(192, 0, 2, 20)}});
    ASSERT_FALSE(sip_sent.empty());
    EXPECT_EQ(sip_sent.back().remote, "192.0.2.20:5070");
}
