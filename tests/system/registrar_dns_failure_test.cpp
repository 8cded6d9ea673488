// The registrar's name while the DNS server fails, end to end: the real
// device daemon and phone application, in a network of their own, register
// identity 1 at a registrar given by name. A scripted DNS server of the
// test first fails every question (SERVFAIL, or no answer at all), then
// answers. A server that failed is not a registrar without destination: the
// phone logs its REGISTER as timed out, never as refused with code 404, and
// once DNS works the REGISTER reaches the registrar (sipp) within two
// minutes of the phone's clock. A name error still is one: the local 404
// counts as refused. The phone's clock is moved by its test entry. Skipped
// when sipp is missing or no network namespace can be made.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/scripted_dns_server.h"
#include "system/sipp_peer.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

const std::string registrar_name = "registrar.dnsfail.test";
const std::string registrar_address = "127.0.54.1";
const std::string dns_address = "127.0.53.1";
const std::string identity = "201@" + registrar_name;

// The registrar: answers one REGISTER with a 200 granting an hour.
const std::string registrar_scenario =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
    "  <recv request=\"REGISTER\"/>\n"
    "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]r\n[last_Call-ID:]\n"
    "[last_CSeq:]\n[last_Contact:]\nExpires: 3600\nContent-Length: 0\n\n]]></send>\n"
    "</scenario>\n";

class RegistrarDnsFailure : public ::testing::Test {
protected:
    void SetUp() override {
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        const std::string why = private_network::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        network = std::make_unique<private_network>("dnsfail");
        ASSERT_TRUE(network->entered()) << network->error();
        lid.run_in_namespace(network->name());
    }

    void TearDown() override {
        registrar.stop();
        if (relay) lid.expect_running_clean();
    }

    // Starts the DNS server failing as given (a response code, or silent),
    // and the phone with identity 1 at the registrar's name.
    void start(int failure, bool silent) {
        dns.failure = failure;
        dns.silent = silent;
        ASSERT_TRUE(dns.start(dns_address, [](const std::string& q, int qtype) {
            if (q == registrar_name && qtype == 1)
                return std::vector<scripted_record>{{q, 1, 300, address_data(registrar_address)}};
            return std::vector<scripted_record>{};
        })) << "cannot bind " << dns_address << ":53";
        // The phone's SIP port is not the registrar's: both are on loopback.
        ASSERT_EQ(start_with_relay(lid, relay,
                                   {"log_level:RW:5", "ip_adr:RW:127.0.0.1", "dns_server1:RW:" + dns.address,
                                    "syslog_server:RW:127.0.0.88", "ntp_server:RW:", "use_nw_port:RW:on",
                                    "network_id_port:RW:5062", "user_name1:RW:201",
                                    "user_host1:RW:" + registrar_name}),
                  "");
    }

    // Moves the phone's clock on by `ms`, then gives the programs a moment.
    void skip(int ms) {
        relay->send_to_application(clock_skip(ms, cseq++));
        std::this_thread::sleep_for(300ms);
    }

    // Moves the clock on in steps of ten seconds, up to `most` steps, until
    // the phone logs `text`; the steps taken, or -1.
    int skip_until_logged(const std::string& text, int most) {
        for (int steps = 0; steps <= most; steps++) {
            if (!wait_logged(*relay, text, steps == 0 ? 3s : 500ms).empty()) return steps;
            if (steps < most) skip(10000);
        }
        return -1;
    }

    bool logged(const std::string& text) { return phone_log_text(*relay).find(text) != std::string::npos; }

    std::string diagnostics() {
        return "--- questions:\n" + dns.asked() + "--- phone log:\n" + phone_log_text(*relay) + "--- registrar:\n" +
               registrar.log() + "--- stderr:\n" + lid.read("stderr");
    }

    // The server fails (a response code, or silent) from the phone's start:
    // the REGISTER times out within `most` steps of ten seconds, and is
    // never refused with code 404. Then the server answers and the
    // registrar listens: the REGISTER that the phone tries again reaches
    // it, and is granted, within two minutes of the phone's clock.
    void expect_timed_out_then_registered(int failure, bool silent, int most) {
        ASSERT_NO_FATAL_FAILURE(start(failure, silent));
        for (int i = 0; i < 100 && dns.questions(registrar_name) == 0; i++) std::this_thread::sleep_for(100ms);
        ASSERT_GE(dns.questions(registrar_name), 1) << diagnostics();
        EXPECT_GE(skip_until_logged("Registrar " + identity + " timed out", most), 0) << diagnostics();
        EXPECT_FALSE(logged("refused with code 404")) << diagnostics();

        const int before = dns.questions(registrar_name);
        dns.silent = false;
        dns.failure = 0;
        ASSERT_TRUE(registrar.start(lid.board(), "registrar", registrar_scenario, std::string(), registrar_address,
                                    5060, {"-timeout", "60s"}));
        const int steps = skip_until_logged("Registered at registrar as " + identity, 12);
        EXPECT_GE(steps, 0) << "no REGISTER reached the registrar within 120 s of DNS working\n" << diagnostics();
        EXPECT_EQ(registrar.wait(10s), 0) << diagnostics();
        EXPECT_GT(dns.questions(registrar_name), before);
        EXPECT_FALSE(logged("refused with code 404")) << diagnostics();
    }

    std::unique_ptr<private_network> network;
    lid_process lid;
    scripted_dns_server dns;
    sipp_background registrar;
    std::unique_ptr<recording_relay> relay;
    int cseq = 1;
};

}  // namespace

// SERVFAIL for every question: the REGISTER times out at once, as after a
// 408, and is tried again a minute later.
TEST_F(RegistrarDnsFailure, AServerFailureTimesTheRegisterOutAndItIsTriedAgainOnceDnsWorks) {
    expect_timed_out_then_registered(2, false, 0);
}

// No answer at all: the lookups keep the REGISTER waiting until shortly
// before its lifetime ends, when it times out.
TEST_F(RegistrarDnsFailure, ASilentServerTimesTheRegisterOutAndItIsTriedAgainOnceDnsWorks) {
    expect_timed_out_then_registered(0, true, 8);
}

// A name error is what it says: no destination, the local 404, refused.
TEST_F(RegistrarDnsFailure, ANameErrorStillRefusesTheRegister) {
    ASSERT_NO_FATAL_FAILURE(start(3, false));
    EXPECT_GE(skip_until_logged("Registrar " + identity + " refused with code 404", 0), 0) << diagnostics();
    EXPECT_FALSE(logged("Registrar " + identity + " timed out")) << diagnostics();
}
