// Outgoing SIP routing end to end: the real device daemon on a simulated
// board runs the real phone application, whose SIP stack is handed requests
// through its test entry ("TEST SIPSEND", taken only with VANT710_TEST_HOOKS
// set). dnsmasq serves NAPTR, SRV and address records for test domains; the
// phone resolves them through the daemon's DNS tunnels and sends through its
// SIP tunnel to sipp answering as a UAS, or to silent sockets of the test
// that take datagrams and never answer. The phone's log reaches a syslog
// listener of the test, which shows what its SIP stack received.
//
// One daemon serves all the tests of the suite (its start-up costs seconds).
// T1 is set to 100 ms in the flash, so that retransmission runs its whole
// course in a few seconds. Skipped when dnsmasq or sipp is missing, or when
// port 53 or 514 cannot be bound (it needs root).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/dnsmasq_peer.h"
#include "system/lid_process.h"
#include "system/shared_suite.h"
#include "system/test_requests.h"
#include "system/udp_collector.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

constexpr int t1_ms = 100;

double seconds_since(clock_type::time_point origin, clock_type::time_point t) {
    return std::chrono::duration<double>(t - origin).count();
}

// sipp's scenario: a 200 for an OPTIONS or an INVITE.
const char* const uas_scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answer OPTIONS and INVITE">
  <recv request="OPTIONS" optional="true" next="answer"/>
  <recv request="INVITE"/>
  <label id="answer"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]uas[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
</scenario>
)";

// Everything the tests of the suite share: dnsmasq, sipp, the silent
// sockets, the syslog listener, lid with the phone behind the relay.
struct environment : suite_environment {
    lid_process lid;
    dnsmasq_server dnsmasq;
    namespace_program sipp;
    std::string dns_address = own_address(54);
    std::string uas_address = own_address(56);
    std::string quiet_address = own_address(57);
    // Nothing listens on this address: datagrams to it draw the kernel's
    // port unreachable.
    std::string closed_address = own_address(58);
    int uas_port = -1;
    int closed_port = -1;
    udp_collector syslog;
    udp_collector quiet_route_second, quiet_failover_first, quiet_dead_first, quiet_dead_second;
    std::unique_ptr<recording_relay> relay;
    int next_cseq = 9100;
    const std::string enum_suffix = "e164.sip.test";
    const std::string enum_domain = "3.2.1.0.3.9.4." + enum_suffix;
    const std::string enum_target = "sip:carol@uas.sip.test";

    // The phone's log lines so far that contain `part`.
    std::vector<std::string> log_lines(const std::string& part) {
        std::vector<std::string> out;
        for (const auto& d : syslog.with(part)) out.push_back(d.bytes);
        return out;
    }

    void send(const std::string& sip_text) { relay->send_to_application(test_send(sip_text, next_cseq++)); }

    // True once an answer for the call came back to the phone through the
    // SIP tunnel within the time.
    bool wait_for_answer(const std::string& call, std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        while (sip_received(call).empty()) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The SIP messages the phone wrote to the SIP tunnel, with their times.
    std::vector<recording_relay::stamped> sip_sent(const std::string& part) {
        std::vector<recording_relay::stamped> out;
        for (auto& m : relay->stamped_from_application())
            if (m.message.is_request("TUNNEL UDP PDU") && m.message.header("Name") == "SIP" &&
                m.message.body.find(part) != std::string::npos)
                out.push_back(m);
        return out;
    }
    std::vector<recording_relay::stamped> sip_received(const std::string& part) {
        std::vector<recording_relay::stamped> out;
        for (auto& m : relay->stamped_from_lid())
            if (m.message.is_request("TUNNEL UDP PDU") && m.message.header("Name") == "SIP" &&
                m.message.body.find(part) != std::string::npos)
                out.push_back(m);
        return out;
    }

    std::string diagnostics() {
        std::string out;
        for (auto& m : relay->stamped_from_application())
            if (m.message.start_line.compare(0, 6, "TUNNEL") == 0 || m.message.start_line.compare(0, 4, "TEST") == 0)
                out += "app: " + m.message.start_line + " " + m.message.header("Name") + " " +
                       m.message.header("Remote") + "\n" + m.message.body.substr(0, 200) + "\n";
        for (auto& m : relay->stamped_from_lid())
            if (m.message.start_line.compare(0, 6, "TUNNEL") == 0)
                out += "lid: " + m.message.start_line + " " + m.message.header("Name") + " " +
                       m.message.header("Host") + "\n" + m.message.body.substr(0, 200) + "\n";
        out += "--- log:\n";
        for (auto& d : syslog.with("")) out += d.bytes + "\n";
        for (auto& m : relay->stamped_from_lid())
            if (m.message.is_reply()) out += "lid: " + m.message.start_line + " CSeq " + m.message.header("CSeq") + "\n";
        out += "--- sipp:\n" + lid.read("sipp_messages.log") + lid.read("sipp_errors.log");
        return out + "--- dnsmasq:\n" + lid.read("dnsmasq.log");
    }

    bool start() {
        const std::string dnsmasq_program = dnsmasq_path();
        const std::string sipp_program = program_path({"/usr/bin/sipp", "/usr/local/bin/sipp"});
        if (dnsmasq_program.empty()) return skip("dnsmasq is not installed (Debian package dnsmasq)");
        if (sipp_program.empty()) return skip("sipp is not installed (Debian package sip-tester)");
        if (!syslog.open(own_address(55), 514)) return fail("cannot bind UDP port 514 on " + syslog.address);
        if (!quiet_route_second.open(quiet_address, 0) || !quiet_failover_first.open(quiet_address, 0) ||
            !quiet_dead_first.open(quiet_address, 0) || !quiet_dead_second.open(quiet_address, 0))
            return fail("cannot open the silent sockets");

        // sipp on a port that was free a moment ago.
        {
            udp_collector probe;
            if (!probe.open(uas_address, 0)) return fail("cannot bind " + uas_address);
            uas_port = probe.port;
        }
        {
            udp_collector probe;
            if (!probe.open(closed_address, 0)) return fail("cannot bind " + closed_address);
            closed_port = probe.port;
        }
        const std::string directory = lid.board();
        const std::string scenario = directory + "/uas.xml";
        {
            std::ofstream out(scenario);
            out << uas_scenario;
        }
        if (!sipp.start(std::string(), {sipp_program, "-sf", scenario, "-i", uas_address, "-p", std::to_string(uas_port), "-nostdin",
                         "-trace_msg", "-message_file", directory + "/sipp_messages.log", "-trace_err",
                         "-error_file", directory + "/sipp_errors.log"},
                        directory + "/sipp.log"))
            return fail("cannot start sipp");

        // The zone: per test domain a NAPTR for UDP (order 10) and one for
        // TCP (order 20, never reached), and two SRV targets of different
        // priority and weight.
        const std::string uas = "uas.sip.test," + std::to_string(uas_port);
        const auto quiet = [](const udp_collector& c) { return "quiet.sip.test," + std::to_string(c.port); };
        std::vector<std::string> zone;
        for (const char* domain : {"route", "failover", "dead"}) {
            const std::string d = std::string(domain) + ".sip.test";
            zone.push_back("--naptr-record=" + d + ",10,50,S,SIP+D2U,,_sip._udp." + d);
            zone.push_back("--naptr-record=" + d + ",20,50,S,SIP+D2T,,_sip._tcp." + d);
        }
        zone.push_back("--srv-host=_sip._udp.route.sip.test," + uas + ",10,60");
        zone.push_back("--srv-host=_sip._udp.route.sip.test," + quiet(quiet_route_second) + ",20,40");
        zone.push_back("--srv-host=_sip._udp.failover.sip.test," + quiet(quiet_failover_first) + ",10,60");
        zone.push_back("--srv-host=_sip._udp.failover.sip.test," + uas + ",20,40");
        zone.push_back("--srv-host=_sip._udp.dead.sip.test," + quiet(quiet_dead_first) + ",10,60");
        zone.push_back("--srv-host=_sip._udp.dead.sip.test," + quiet(quiet_dead_second) + ",20,40");
        // A first target where nothing listens, then sipp.
        zone.push_back("--naptr-record=icmp.sip.test,10,50,S,SIP+D2U,,_sip._udp.icmp.sip.test");
        zone.push_back("--srv-host=_sip._udp.icmp.sip.test,closed.sip.test," + std::to_string(closed_port) + ",10,60");
        zone.push_back("--srv-host=_sip._udp.icmp.sip.test," + uas + ",20,40");
        zone.push_back("--host-record=closed.sip.test," + closed_address);
        // The ENUM domain of +4930123 under the suffix of the flash settings:
        // a terminal rule to a SIP URI.
        zone.push_back("--naptr-record=" + enum_domain + ",10,100,u,E2U+sip,!^.*$!" + enum_target + "!");
        zone.push_back("--host-record=uas.sip.test," + uas_address);
        zone.push_back("--host-record=quiet.sip.test," + quiet_address);
        if (!dnsmasq.start(dnsmasq_program, dns_address, "sip.test", zone, directory + "/dnsmasq.log"))
            return fail("cannot start dnsmasq");
        if (!dnsmasq.serving()) return fail("dnsmasq cannot serve on " + dns_address + ":53\n" + lid.read("dnsmasq.log"));

        // The phone: the test entry on, its settings in the flash.
        const int sip_port = free_sip_port();
        if (sip_port <= 0) return fail("no free port");
        const std::string started = start_with_relay(
            lid, relay,
            {"dns_server1:RW:" + dns_address, "syslog_server:RW:" + syslog.address, "log_level:RW:8",
             "sip_retry_t1:RW:" + std::to_string(t1_ms), "use_nw_port:RW:on",
             "network_id_port:RW:" + std::to_string(sip_port), "ip_adr:RW:10.9.8.7", "enum_suffix:RW:" + enum_suffix});
        if (!started.empty()) return fail(started);
        return true;
    }

    void finish() {
        lid.expect_running_clean();
    }
};

using SipTransportSystem = shared_suite<environment>;

// Each send time measured from the first, against its expected time with a
// generous tolerance (the sends pass two processes and a timer each).
void expect_send_times(const std::vector<double>& measured, const std::vector<double>& expected,
                       const std::string& what) {
    ASSERT_EQ(measured.size(), expected.size()) << what;
    for (size_t i = 1; i < measured.size(); i++) {
        const double tolerance = 0.08 + 0.25 * expected[i];
        EXPECT_NEAR(measured[i] - measured[0], expected[i], tolerance) << what << ", send " << i;
    }
}

TEST_F(SipTransportSystem, AnOptionsRequestIsRoutedByNaptrSrvAndAddressToSippAndItsAnswerComesBack) {
    const std::string call = "route-1@sip.test";
    env().send(sip_request("OPTIONS", "alice@route.sip.test", call));

    // sipp's 200 comes back to the phone through the SIP tunnel.
    ASSERT_TRUE(env().wait_for_answer(call, 10s)) << env().diagnostics();

    // The lookups went NAPTR, then SRV of the UDP service, then the address
    // of the first SRV target.
    const std::string dns_log = env().lid.read("dnsmasq.log");
    const size_t naptr = dns_log.find("query[NAPTR] route.sip.test");
    const size_t srv = dns_log.find("query[SRV] _sip._udp.route.sip.test");
    const size_t address = dns_log.find("query[A] uas.sip.test", srv);
    ASSERT_NE(naptr, std::string::npos) << dns_log;
    ASSERT_NE(srv, std::string::npos) << dns_log;
    ASSERT_NE(address, std::string::npos) << "the address of the first SRV target after the SRV answer\n" << dns_log;
    EXPECT_LT(naptr, srv);
    EXPECT_EQ(dns_log.find("_sip._tcp.route.sip.test"), std::string::npos) << "the TCP NAPTR record has order 20";

    // The request left once, for sipp, with the phone's Via and a
    // Max-Forwards; sipp's answer came back from there.
    const std::string uas = env().uas_address + ":" + std::to_string(env().uas_port);
    const auto sent = env().sip_sent(call);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].message.header("Remote"), uas);
    const std::string& request = sent[0].message.body;
    EXPECT_EQ(request.rfind("OPTIONS sip:alice@route.sip.test SIP/2.0\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Via: SIP/2.0/UDP 10.9.8.7:"), std::string::npos) << request;
    EXPECT_NE(request.find(";branch=z9hG4bK-"), std::string::npos) << request;
    EXPECT_NE(request.find("Max-Forwards: 70"), std::string::npos) << request;
    const std::string branch = request.substr(request.find(";branch="), 29);
    const auto answers = env().sip_received(call);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].message.header("Host"), uas);
    EXPECT_EQ(answers[0].message.body.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(answers[0].message.body.find(branch), std::string::npos) << "the answer carries our branch";
    EXPECT_NE(answers[0].message.body.find("CSeq: 1 OPTIONS"), std::string::npos);

    // The answer is matched to the pending request: it is not sent again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * t1_ms));
    EXPECT_EQ(env().sip_sent(call).size(), 1u) << env().diagnostics();
}

TEST_F(SipTransportSystem, ASilentFirstTargetGetsTheRetransmissionsThenTheNextTargetAnswers) {
    // An INVITE with a further candidate is sent at 0, T1, 3 T1 and 7 T1 and
    // moves on at 7 T1.
    const std::string call = "failover-1@sip.test";
    env().send(sip_request("INVITE", "alice@failover.sip.test", call));
    ASSERT_TRUE(env().quiet_failover_first.wait_for(call, 4, 10s)) << env().diagnostics();
    ASSERT_TRUE(env().wait_for_answer(call, 10s)) << env().diagnostics();

    const auto first = env().quiet_failover_first.with(call);
    const auto origin = first[0].when;
    std::vector<double> times;
    for (const auto& d : first) times.push_back(seconds_since(origin, d.when));
    const double t1 = t1_ms / 1000.0;
    expect_send_times(times, {0, t1, 3 * t1, 7 * t1}, "silent first target");
    for (const auto& d : first) EXPECT_EQ(d.bytes, first[0].bytes) << "every retransmission is the same text";

    // Then the next SRV target, sipp, right after the last retransmission;
    // sipp's answer comes back to the phone.
    const std::string uas = env().uas_address + ":" + std::to_string(env().uas_port);
    const auto sent = env().sip_sent(call);
    ASSERT_GE(sent.size(), 5u) << env().diagnostics();
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(sent[i].message.header("Remote"),
                  env().quiet_address + ":" + std::to_string(env().quiet_failover_first.port));
    EXPECT_EQ(sent[4].message.header("Remote"), uas);
    EXPECT_NEAR(seconds_since(origin, sent[4].when), 7 * t1, 0.08 + 0.25 * 7 * t1);
    EXPECT_NE(sent[4].message.body.find("Via: SIP/2.0/UDP 10.9.8.7:"), std::string::npos);
    const auto answers = env().sip_received(call);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].message.header("Host"), uas);
    EXPECT_EQ(answers[0].message.body.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(env().quiet_failover_first.with(call).size() == 4u) << "nothing more for the first target";

    // sipp's answer is matched to the pending request: sipp gets it once.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * t1_ms));
    EXPECT_EQ(env().sip_sent(call).size(), 5u) << env().diagnostics();
}

TEST_F(SipTransportSystem, WhenNoTargetAnswersTheStackReceivesTheLocalFailureAnswer) {
    // Both SRV targets are silent. An INVITE with a further candidate is sent
    // at 0, T1, 3 T1 and 7 T1 and moves on at 7 T1; at the last candidate it
    // is retransmitted up to 63 T1, and then the request fails locally.
    const std::string call = "dead-1@sip.test";
    env().send(sip_request("INVITE", "alice@dead.sip.test", call));
    const auto deadline = clock_type::now() + 30s;
    while (env().log_lines("sip::receive: 599 " + call).empty() && clock_type::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(env().log_lines("sip::receive: 599 " + call).empty()) << env().diagnostics();

    // The targets came from the UDP service that the NAPTR record named.
    const std::string dns_log = env().lid.read("dnsmasq.log");
    const size_t naptr = dns_log.find("query[NAPTR] dead.sip.test");
    ASSERT_NE(naptr, std::string::npos) << dns_log;
    EXPECT_LT(naptr, dns_log.find("query[SRV] _sip._udp.dead.sip.test")) << dns_log;

    const double t1 = t1_ms / 1000.0;
    const auto first = env().quiet_dead_first.with(call);
    const auto second = env().quiet_dead_second.with(call);
    ASSERT_FALSE(first.empty());
    std::vector<double> times_first, times_second;
    for (const auto& d : first) times_first.push_back(seconds_since(first[0].when, d.when));
    for (const auto& d : second) times_second.push_back(seconds_since(first[0].when, d.when));
    expect_send_times(times_first, {0, t1, 3 * t1, 7 * t1}, "first target");
    ASSERT_EQ(second.size(), 7u);
    std::vector<double> expected;
    for (double t : {0, 1, 3, 7, 15, 31, 63}) expected.push_back(7 * t1 + t * t1);
    for (size_t i = 0; i < second.size(); i++)
        EXPECT_NEAR(times_second[i], expected[i], 0.08 + 0.25 * expected[i]) << "last target, send " << i;

    // The answer is local: nothing came from the network for this call, and
    // only one failure answer was given.
    EXPECT_TRUE(env().sip_received(call).empty());
    EXPECT_EQ(env().log_lines("sip::receive: 599 " + call).size(), 1u);
}

TEST_F(SipTransportSystem, APortUnreachableFromTheFirstTargetMovesTheRequestToTheNextAtOnce) {
    // The daemon needs a raw socket to see the kernel's ICMP messages.
    const int probe = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (probe < 0) GTEST_SKIP() << "no raw ICMP socket for lid here (needs root or CAP_NET_RAW)";
    close(probe);
    ASSERT_EQ(env().lid.read("calls.log").find("no raw ICMP socket"), std::string::npos) << env().lid.read("calls.log");

    // An INVITE to a target where nothing listens: without the report it
    // would be sent there at 0, T1, 3 T1 and 7 T1 before moving on.
    const std::string call = "icmp-1@sip.test";
    env().send(sip_request("INVITE", "alice@icmp.sip.test", call));
    ASSERT_TRUE(env().wait_for_answer(call, 10s)) << env().diagnostics();

    // lid reported the failed destination on the SIP tunnel.
    const std::string closed = env().closed_address + ":" + std::to_string(env().closed_port);
    std::vector<recording_relay::stamped> reports;
    for (auto& m : env().relay->stamped_from_lid())
        if (m.message.is_request("TUNNEL UDP ICMP") && m.message.header("Remote") == closed) reports.push_back(m);
    ASSERT_FALSE(reports.empty()) << env().diagnostics();
    EXPECT_EQ(reports[0].message.header("Name"), "SIP");
    EXPECT_EQ(reports[0].message.body, "3 3");
    EXPECT_FALSE(reports[0].message.header("CSeq").empty());

    // The phone marked the target and sent to sipp, the next SRV target,
    // after the report and before its retransmissions to the first target
    // ran out.
    EXPECT_FALSE(env().log_lines("Add dirty host: udp/" + env().closed_address + "/" +
                                 std::to_string(env().closed_port)).empty())
        << env().diagnostics();
    const std::string uas = env().uas_address + ":" + std::to_string(env().uas_port);
    const auto sent = env().sip_sent(call);
    size_t to_closed = 0;
    while (to_closed < sent.size() && sent[to_closed].message.header("Remote") == closed) to_closed++;
    ASSERT_GE(to_closed, 1u) << env().diagnostics();
    EXPECT_LT(to_closed, 4u) << "the report, not the retransmissions, moved the request on\n" << env().diagnostics();
    ASSERT_LT(to_closed, sent.size()) << env().diagnostics();
    EXPECT_EQ(sent[to_closed].message.header("Remote"), uas);
    EXPECT_LE(reports[0].when, sent[to_closed].when);
    for (size_t i = to_closed; i < sent.size(); i++) EXPECT_EQ(sent[i].message.header("Remote"), uas);
    const auto answers = env().sip_received(call);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].message.header("Host"), uas);
    EXPECT_EQ(answers[0].message.body.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
}

TEST_F(SipTransportSystem, AnE164TargetWithAnEnumRuleIsRedirectedInTheStack) {
    // +4930123 under the configured suffix has a terminal E2U rule: the
    // stack answers the request itself with a 302 naming the rule's URI.
    const std::string call = "enum-1@sip.test";
    env().send(sip_request("INVITE", "+4930123@enum.sip.test;user=phone;phone=yes", call));
    const auto deadline = clock_type::now() + 10s;
    while (env().log_lines("sip::receive: 302 " + call).empty() && clock_type::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(env().log_lines("sip::receive: 302 " + call).size(), 1u) << env().diagnostics();

    const std::string dns_log = env().lid.read("dnsmasq.log");
    EXPECT_NE(dns_log.find("query[NAPTR] " + env().enum_domain), std::string::npos) << dns_log;
    EXPECT_EQ(dns_log.find("enum.sip.test"), std::string::npos) << "the host part is not looked up\n" << dns_log;
    // Nothing went onto the network for the call, and nothing came back.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * t1_ms));
    EXPECT_TRUE(env().sip_sent(call).empty()) << env().diagnostics();
    EXPECT_TRUE(env().sip_received(call).empty());
}

}  // namespace
