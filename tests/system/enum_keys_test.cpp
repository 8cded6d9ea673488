// ENUM by keys: the identities screen's dial-plan page gives identity 1 the
// dial plan of country 49 and area 30, and a local number typed on the idle
// screen then leaves as a tel-like SIP URI that the stack looks up under the
// ENUM suffix (dnsmasq answers with an E2U rule); the INVITE goes to the
// SIP URI the rule gives, where sipp takes the call.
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

const char* const idle_keys = "   DND   PhoneBk CallLog";
const std::string enum_suffix = "e164.enum.test";

class EnumByKeys : public idle_phone_fixture {
protected:
    void SetUp() override {
        const std::string dnsmasq_program = dnsmasq_path();
        if (dnsmasq_program.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq)";
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        directory = lid.board();
        ASSERT_TRUE(callee.start(directory, "carol", "", own_address(75), free_port()));
        // +4930123 under the suffix: a terminal rule to sipp.
        const std::vector<std::string> zone = {"--naptr-record=3.2.1.0.3.9.4." + enum_suffix +
                                               ",10,100,u,E2U+sip,!^.*$!" + callee.target("carol") + "!"};
        ASSERT_TRUE(dns.start(dnsmasq_program, own_address(76), "enum.test", zone, directory + "/dnsmasq.log"));
        if (!dns.serving()) GTEST_SKIP() << "dnsmasq cannot serve on " << dns.address << ":53\n" << dns_log();
        extra_settings = {"dns_server1:RW:" + dns.address, "enum_suffix:RW:" + enum_suffix};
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
    dnsmasq_server dns;
};

TEST_F(EnumByKeys, ALocalNumberIsCalledWhereTheEnumRuleSends) {
    // Menu, Other Settings, "Reg": the identities; page 4 is the dial plan.
    press({"FUNCTION"});
    press_times("RIGHT", 7);
    ASSERT_TRUE(shows_text("Other Settings"));
    press({"F2"});
    ASSERT_TRUE(shows_text("1* 201@127.0.0.1"));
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

    // A local number: the plan makes it +4930123 on the identity's domain,
    // marked as a phone number, which the stack resolves by ENUM.
    press({"1", "2", "3", "ENTER"});
    ASSERT_TRUE(wait_sent("INVITE " + callee.target("carol") + " SIP/2.0")) << diagnostics() << dns_log();
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << callee.messages();
    EXPECT_NE(dns_log().find("query[NAPTR] 3.2.1.0.3.9.4." + enum_suffix), std::string::npos) << dns_log();
    // The number itself never went onto the network.
    EXPECT_TRUE(phone_sent("INVITE sip:+4930123").empty()) << diagnostics();
    press({"CANCEL"});
    ASSERT_TRUE(wait_sent("BYE sip:")) << diagnostics();
    EXPECT_EQ(callee.wait(), 0) << callee.messages() << diagnostics();
}

}  // namespace
