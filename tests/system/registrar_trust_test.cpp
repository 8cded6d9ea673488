// The registrar's trust ends with its registration. The real phone on the
// real daemon registers at a registrar given by its name (dnsmasq answers
// for the name, sipp answers the REGISTERs), so that its address counts as
// the registrar's only through the 200 that granted the registration. A
// check-sync NOTIFY from that address (sipp there, on another port) is
// taken while the registration stands; once the registrar is changed or the
// line removed on the web page, or the registrar refuses the refresh, the
// same NOTIFY is answered and ignored with its log line.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/loopback.h"
#include "system/curl_client.h"
#include "system/dnsmasq_peer.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class RegistrarTrust : public idle_phone_fixture {
protected:
    void SetUp() override {
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        const std::string dnsmasq_program = dnsmasq_path();
        if (dnsmasq_program.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
        directory = lid.board();
        ASSERT_FALSE(directory.empty());
        const int registrar_port = free_port();
        web_port = free_port();
        ASSERT_GT(registrar_port, 0);
        ASSERT_GT(web_port, 0);
        ASSERT_TRUE(dns.start(dnsmasq_program, own_address(84), "trust.test",
                              {"--host-record=registrar.trust.test," + registrar_host}, directory + "/dnsmasq.log"));
        if (!dns.serving()) GTEST_SKIP() << "dnsmasq cannot serve on " << dns.address << ":53";
        // The registration, then its refresh or the removal of its binding.
        const std::string answer = "SIP/2.0 %s\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]r\n[last_Call-ID:]\n"
                                   "[last_CSeq:]\nExpires: %d\nContent-Length: 0\n";
        const auto send = [&](const std::string& status, int seconds) {
            std::string text = answer;
            text.replace(text.find("%s"), 2, status);
            text.replace(text.find("%d"), 2, std::to_string(seconds));
            return "  <send><![CDATA[\n" + text + "\n]]></send>\n";
        };
        ASSERT_TRUE(registrar.start(directory, "registrar",
                                    sipp_text::scenario("  <recv request=\"REGISTER\"/>\n" +
                                                        send("200 OK", granted_seconds) +
                                                        "  <recv request=\"REGISTER\"/>\n" +
                                                        send(second_answer, 0)),
                                    "", registrar_host, registrar_port, {"-timeout", "60s"}));
        extra_settings = {"dns_server1:RW:" + dns.address,
                          "user_host1:RW:registrar.trust.test:" + std::to_string(registrar_port),
                          "http_port:RW:" + std::to_string(web_port)};
        wrapper_extra = " --html-dir '" + std::string(PHONE_SOURCE_DIR) + "/web/html/'";
        with_proxy = false;
        idle_phone_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(wait_event("REGISTRATION|REGISTRAR|CONFIRMED|")) << diagnostics() << registrar.log();
        ASSERT_TRUE(test_support::await_loopback_listener(web_port));
    }

    // A check-sync NOTIFY from the registrar's address, answered 200.
    void check_sync(const std::string& name) {
        const std::string notify =
            "NOTIFY sip:201@[remote_ip]:[remote_port] SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
            "From: <sip:server@[local_ip]:[local_port]>;tag=[pid]s\nTo: <sip:201@[remote_ip]:[remote_port]>\n"
            "Call-ID: [call_id]\nCSeq: 1 NOTIFY\nContact: <sip:server@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
            "Event: check-sync\nSubscription-State: terminated\nContent-Length: 0\n";
        std::string output;
        EXPECT_EQ(run_sipp_client(directory, name, one_request_scenario(notify, 200), phone(), registrar_host, "u1",
                                  &output),
                  0)
            << output << diagnostics();
    }

    // Saves fields of the first identity's page, as its form does.
    void save_line(const std::string& fields) {
        const std::string origin = "http://127.0.0.1:" + std::to_string(web_port);
        const curl_reply saved =
            curl(origin + "/line1.htm", {"-H", "Origin: " + origin, "--data", fields + "&SETTINGS=Save"});
        ASSERT_EQ(saved.status_line(), "HTTP/1.1 200 Ok") << saved.output.substr(0, 300);
    }

    // After the registration ended: the registrar's check-sync is answered
    // and ignored, with its log line.
    void expect_ignored() {
        check_sync("after");
        const std::string ignored = "Check-sync request from " + registrar_host + " ignored: not the registrar";
        EXPECT_NE(wait_logged(*relay, ignored, 10s), "") << diagnostics();
        EXPECT_EQ(events("CHECK_SYNC").size(), 1u) << diagnostics();
    }

    int granted_seconds = 3600;
    std::string second_answer = "200 OK";
    std::string registrar_host = own_address(83);
    int web_port = 0;
    dnsmasq_server dns;
    sipp_background registrar;
};

// The registrar refuses the refresh of a short registration.
class RefusingRegistrar : public RegistrarTrust {
protected:
    RefusingRegistrar() {
        granted_seconds = 20;
        second_answer = "403 Forbidden";
    }
};

TEST_F(RegistrarTrust, ARegistrarChangedOnTheWebPageIsNoLongerObeyed) {
    check_sync("before");
    ASSERT_TRUE(wait_event("CHECK_SYNC")) << diagnostics();
    const std::string elsewhere = own_address(85);
    save_line("user_host1=" + elsewhere + "%3A5060");
    // The binding at the old registrar is removed, the new one asked for.
    EXPECT_EQ(registrar.wait(15s), 0) << registrar.log();
    EXPECT_TRUE(wait_sent("REGISTER sip:" + elsewhere)) << diagnostics();
    expect_ignored();
}

TEST_F(RegistrarTrust, ALineRemovedOnTheWebPageLeavesNoRegistrar) {
    check_sync("before");
    ASSERT_TRUE(wait_event("CHECK_SYNC")) << diagnostics();
    save_line("user_name1=");
    EXPECT_EQ(registrar.wait(15s), 0) << "the binding removed\n" << registrar.log();
    expect_ignored();
}

TEST_F(RefusingRegistrar, ARefusedRefreshEndsTheTrust) {
    check_sync("before");
    ASSERT_TRUE(wait_event("CHECK_SYNC")) << diagnostics();
    EXPECT_EQ(registrar.wait(30s), 0) << "the refresh refused\n" << registrar.log();
    EXPECT_NE(wait_logged(*relay, "refused with code 403", 10s), "") << diagnostics();
    expect_ignored();
}

}  // namespace
