// A new outbound proxy is a new path to the registrar: the real phone on the
// real daemon, registered at kamailio by the registrar's name (dnsmasq
// answers for it), is given an outbound proxy by name on the web page
// line1.htm. Only its setting changes, and the phone registers anew through
// it at once, so the registrar's check-sync NOTIFY is obeyed again right
// away, not only after the next refresh. Beside it, a hop in front of
// kamailio that loses the first removal of a binding (REGISTER with Expires
// 0) on the way: after a new outbound proxy, and after a new registrar name
// for the same kamailio, the line is still bound at kamailio once all is
// answered, whatever removal came last.
#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "support/loopback.h"
#include "system/curl_client.h"
#include "system/dnsmasq_peer.h"
#include "system/incoming_call_flows.h"
#include "system/lossy_udp_hop.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class OutboundProxyChange : public idle_phone_fixture {
protected:
    void SetUp() override {
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        const std::string dnsmasq_program = dnsmasq_path();
        if (dnsmasq_program.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
        directory = lid.board();
        ASSERT_FALSE(directory.empty());
        web_port = free_port();
        ASSERT_GT(web_port, 0);
        // Both names are kamailio's address.
        ASSERT_TRUE(dns.start(dnsmasq_program, own_address(86), "proxy.test",
                              {"--host-record=registrar.proxy.test," + registrar_address,
                               "--host-record=outbound.proxy.test," + registrar_address},
                              directory + "/dnsmasq.log"));
        if (!dns.serving()) GTEST_SKIP() << "dnsmasq cannot serve on " << dns.address << ":53";
        extra_settings = {"dns_server1:RW:" + dns.address, "http_port:RW:" + std::to_string(web_port)};
        wrapper_extra = " --html-dir '" + std::string(PHONE_SOURCE_DIR) + "/web/html/'";
        idle_phone_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(test_support::await_loopback_listener(web_port));
    }

    void save_line(const std::string& fields) {
        const std::string origin = "http://127.0.0.1:" + std::to_string(web_port);
        const curl_reply saved =
            curl(origin + "/line1.htm", {"-H", "Origin: " + origin, "--data", fields + "&SETTINGS=Save"});
        ASSERT_EQ(saved.status_line(), "HTTP/1.1 200 Ok") << saved.output.substr(0, 300);
    }

    // kamailio's 200 answers to the phone's REGISTERs so far.
    size_t granted() {
        size_t n = 0;
        for (const lpcp_message& m : relay->from_lid())
            n += m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP" &&
                 m.body.compare(0, 12, "SIP/2.0 200 ") == 0 &&
                 sip_header(m.body, "CSeq").find(" REGISTER") != std::string::npos;
        return n;
    }

    // A check-sync NOTIFY from kamailio's address, answered 200.
    void check_sync(const std::string& name) {
        const std::string notify =
            sipp_text::outside_request("NOTIFY", "Event: check-sync\nSubscription-State: terminated\n");
        std::string output;
        EXPECT_EQ(run_sipp_client(directory, name, one_request_scenario(notify, 200), phone(), registrar_address, "u1",
                                  &output),
                  0)
            << output << diagnostics();
    }

    int web_port = 0;
    dnsmasq_server dns;
};

TEST_F(OutboundProxyChange, ANewOutboundProxyRegistersAnewAndTheRegistrarIsObeyedAtOnce) {
    const std::string port = std::to_string(registrar.port);
    // The registrar by its name: its address counts only through its grant.
    size_t before = granted();
    save_line("user_host1=registrar.proxy.test%3A" + port);
    ASSERT_TRUE(wait_count([&] { return granted(); }, before + 2, 10s)) << "unregistered and registered anew\n"
                                                                        << diagnostics();
    check_sync("before");
    ASSERT_TRUE(wait_event("CHECK_SYNC")) << diagnostics();

    // Only the outbound proxy changes: the line registers anew through it,
    // and the binding it replaces is not removed.
    before = granted();
    const size_t registers_before = phone_sent("REGISTER ").size();
    save_line("user_outbound1=sip%3Aoutbound.proxy.test%3A" + port);
    EXPECT_TRUE(wait_count([&] { return granted(); }, before + 1, 10s)) << "registered anew\n" << diagnostics();
    EXPECT_GT(phone_sent("REGISTER ").size(), registers_before);
    check_sync("after");
    EXPECT_TRUE(wait_event("CHECK_SYNC", 2)) << diagnostics();
    EXPECT_EQ(phone_log().find("Check-sync request from " + registrar_address + " ignored"), std::string::npos)
        << diagnostics();
}

// The line goes through a hop in front of kamailio that loses the first
// REGISTER removing a binding; its repetition, half a second later, comes
// after the line's new REGISTER. First only the outbound proxy changes (to
// the hop): the new REGISTER replaces the binding, nothing is removed.
// Then the registrar's name changes (to kamailio's own, which keeps one
// address of record per user whatever host a request names): the old
// binding is removed, and the removal granted last takes the binding of the
// same Contact; the phone registers once more after it. Each time the line
// is bound when all is answered, as the phone shows it.
TEST_F(OutboundProxyChange, ALostRemovalLeavesTheLineBoundAfterANewProxyOrRegistrarName) {
    lossy_udp_hop hop;
    ASSERT_TRUE(hop.open(own_address(74), registrar_address, registrar.port, lossy_udp_hop::removal));
    const std::string port = std::to_string(registrar.port);
    const struct {
        const char* change;
        std::string fields;
    } steps[] = {
        {"a new outbound proxy", "user_outbound1=sip%3A" + hop.host + "%3A" + std::to_string(hop.port)},
        {"a new name of the registrar", "user_host1=registrar.proxy.test%3A" + port},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        const size_t before = granted();
        save_line(step.fields);
        ASSERT_TRUE(wait_count([&] { return granted(); }, before + 1, 10s)) << "registered anew\n" << diagnostics();
        // Time for a lost removal's repetitions and what follows them.
        std::this_thread::sleep_for(3s);
        EXPECT_NE(registrar.bindings().find("AoR: 201"), std::string::npos)
            << "kamailio holds no binding of 201\n" << registrar.bindings() << diagnostics();
        const std::vector<std::string> registration = events("REGISTRATION");
        ASSERT_FALSE(registration.empty());
        EXPECT_NE(registration.back().find("CONFIRMED"), std::string::npos) << "the phone shows the line registered";
    }
    EXPECT_EQ(hop.lost.load(), 1) << "the removal after the new registrar name was lost once";
}

}  // namespace
