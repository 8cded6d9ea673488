// ENUM by keys: the identities screen's dial-plan page gives identity 1 the
// dial plan of country 49 and area 30, and a local number typed on the idle
// screen then leaves as +49 30 and the number on the identity's domain,
// marked as a phone number, which the stack looks up under the ENUM suffix
// (dnsmasq). A number with an E2U rule is called at the SIP URI the rule
// gives (sipp as carol); a number without one goes to the identity's domain
// itself (a second sipp, which is also the registrar).
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/call_peers.h"
#include "system/dnsmasq_peer.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

const std::string enum_suffix = "e164.enum.test";

class EnumByKeys : public idle_phone_fixture {
protected:
    void SetUp() override {
        const std::string dnsmasq_program = dnsmasq_path();
        if (dnsmasq_program.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq)";
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        directory = lid.board();
        ASSERT_TRUE(callee.start(directory, "carol", "", own_address(75), free_port()));
        // The identity's domain: registrations, and the call that ENUM does
        // not place elsewhere.
        domain = own_address(77) + ":" + std::to_string(free_port());
        const std::string ok = "SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]d\n[last_Call-ID:]\n"
                               "[last_CSeq:]\nContact: <sip:[local_ip]:[local_port]>\n";
        const std::string steps =
            "  <recv request=\"REGISTER\" optional=\"true\" next=\"register\"/>\n" + t::recv_request("INVITE") +
            t::send(ok + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + t::sdp()) +
            t::recv_request("ACK") + t::recv_request("BYE") + t::send(ok + "Content-Length: 0\n") +
            "  <pause milliseconds=\"1\" next=\"done\"/>\n  <label id=\"register\"/>\n" +
            t::send(ok + "Expires: 3600\nContent-Length: 0\n") + "  <label id=\"done\"/>\n";
        ASSERT_TRUE(domain_server.start(directory, "domain", t::scenario(steps), "", own_address(77),
                                        std::stoi(domain.substr(domain.find(':') + 1)),
                                        {"-m", "20", "-timeout", "60s", "-mp", std::to_string(free_media_ports())}));
        // +4930123 under the suffix: a terminal rule to carol. +4930456 has
        // no record.
        const std::vector<std::string> zone = {"--naptr-record=3.2.1.0.3.9.4." + enum_suffix +
                                               ",10,100,u,E2U+sip,!^.*$!" + callee.target("carol") + "!"};
        ASSERT_TRUE(dns.start(dnsmasq_program, own_address(76), "enum.test", zone, directory + "/dnsmasq.log"));
        if (!dns.serving()) GTEST_SKIP() << "dnsmasq cannot serve on " << dns.address << ":53\n" << dns_log();
        extra_settings = {"dns_server1:RW:" + dns.address, "enum_suffix:RW:" + enum_suffix, "user_host1:RW:" + domain};
        with_proxy = false;
        idle_phone_fixture::SetUp();
    }

    void press(std::initializer_list<const char*> keys) {
        for (const char* k : keys) idle_phone_fixture::press(k);
    }
    void press_times(const char* key, int n) {
        for (int i = 0; i < n; i++) idle_phone_fixture::press(key);
    }

    std::string dns_log() {
        std::ifstream in(directory + "/dnsmasq.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    sipp_uas callee;
    sipp_background domain_server;
    std::string domain;
    dnsmasq_server dns;
};

TEST_F(EnumByKeys, LocalNumbersAreCalledWhereEnumSendsThemOrAtTheDomain) {
    // Menu, Other Settings, "Reg": the identities; page 4 is the dial plan.
    press({"FUNCTION"});
    press_times("RIGHT", 7);
    ASSERT_TRUE(shows_text("Other Settings"));
    press({"F2"});
    ASSERT_TRUE(shows_text(("1* 201@" + domain).substr(0, 22)));  // cut to the line
    press({"LEFT"});
    ASSERT_TRUE(shows_text("No Dialplan"));
    press({"F3"});
    ASSERT_TRUE(shows_text("Use ENUM?"));
    press({"F1"});
    ASSERT_TRUE(shows_text("Country Code:"));
    press({"4", "9", "ENTER"});
    ASSERT_TRUE(shows_text("Area Code:"));
    press({"3", "0", "ENTER"});
    ASSERT_TRUE(shows_text("1* ENUM 49 30"));
    // The identities screen returns to the menu, the menu to the idle screen.
    press({"CANCEL"});
    ASSERT_TRUE(shows_text("Other Settings"));
    press({"CANCEL"});
    ASSERT_TRUE(shows_text(idle_keys));

    const struct {
        std::vector<const char*> keys;
        const char* enum_domain;  // the name looked up
        std::string invite;       // the request line's start
    } rows[] = {
        {{"1", "2", "3"}, "3.2.1.0.3.9.4.", "INVITE " + callee.target("carol") + " SIP/2.0"},
        {{"4", "5", "6"}, "6.5.4.0.3.9.4.", "INVITE sip:+4930456@" + domain + ";phone=yes SIP/2.0"},
    };
    size_t calls = 0;
    for (const auto& r : rows) {
        calls++;
        for (const char* k : r.keys) press({k});
        press({"ENTER"});
        ASSERT_TRUE(wait_sent(r.invite)) << r.invite << diagnostics() << dns_log();
        ASSERT_TRUE(wait_event("CONNECTED", calls)) << r.invite << diagnostics();
        EXPECT_NE(dns_log().find("query[NAPTR] " + std::string(r.enum_domain) + enum_suffix), std::string::npos)
            << dns_log();
        press({"CANCEL"});
        ASSERT_TRUE(wait_sent("BYE sip:", calls)) << diagnostics();
        ASSERT_TRUE(shows_text(idle_keys));
    }
    // The number with a rule never went onto the network as a number.
    EXPECT_TRUE(phone_sent("INVITE sip:+4930123").empty()) << diagnostics();
    EXPECT_EQ(callee.wait(), 0) << callee.messages() << diagnostics();
}

}  // namespace
