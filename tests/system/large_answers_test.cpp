// Answers larger than most, with the real lid and vant710: a registrar
// whose 200 lists 900 bindings of the account (about 41 KB, the phone's own
// Contact first or last among them), and a called party whose 302 lists
// 2,000 Contacts (about 58 KB), over UDP and over TCP. The phone takes what
// it needs from them: the expiry of its own binding, and the first Contact
// of the redirection, which it follows once it has acknowledged the 302.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/call_peers.h"
#include "system/display_requests.h"
#include "system/incoming_call_flows.h"
#include "system/lid_process.h"
#include "system/slow_registrar.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

// What the registrar grants the phone, in seconds.
constexpr int granted = 20;

// The phone registered at a registrar of the test (answering at once),
// idle and ready for keys.
class LargeAnswers : public idle_phone_fixture {
protected:
    LargeAnswers() { with_proxy = false; }

    void SetUp() override {
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        ASSERT_TRUE(slow.open(own_address(86), 0ms, granted));
        slow.list_others(other_bindings, own_last);
        extra_settings = {"user_host1:RW:" + slow.address + ":" + std::to_string(slow.port)};
        idle_phone_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(wait_event("REGISTRATION|REGISTRAR|CONFIRMED|")) << slow.log() << diagnostics();
    }

    std::string line(int n) { return screen_of(relay->from_application()).lines[n]; }
    // Whether the idle screen drops " NR" within 5 s: the screen reaches the
    // daemon's display a little after the registration's event.
    bool shows_registered() {
        for (const auto deadline = clock_type::now() + 5s; clock_type::now() < deadline;) {
            if (lid.control("display").find(" NR") == std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    int other_bindings = 0;
    bool own_last = false;
    slow_registrar slow;
};

// The registrar's 200 lists 899 other bindings of the account beside the
// phone's, granted an hour, and no Expires header: only the phone's own
// Contact says it was granted 20 s.
class RegistrarListingManyBindings : public LargeAnswers, public ::testing::WithParamInterface<bool> {
protected:
    RegistrarListingManyBindings() {
        other_bindings = 899;
        own_last = GetParam();
    }
};

TEST_P(RegistrarListingManyBindings, ThePhoneFindsItsOwnAndStaysRegistered) {
    EXPECT_TRUE(shows_registered()) << lid.control("display");
    // Three times past half the grant: each time the phone renews it, as
    // its own binding says, so it never lapses though the clock runs past
    // the first grant's end.
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        const size_t before = slow.grants().size();
        send_lpcp(clock_skip(granted * 1000 / 2 + 1000, cseq++));
        for (const auto deadline = clock_type::now() + 10s; slow.grants().size() <= before;) {
            ASSERT_LT(clock_type::now(), deadline) << "no renewal\n" << slow.log() << diagnostics();
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(wait_event("REGISTRATION|REGISTRAR|CONFIRMED|", 1 + round)) << slow.log() << diagnostics();
    }
    EXPECT_TRUE(events("REGISTRATION|REGISTRAR|REFUSED|").empty()) << slow.log() << diagnostics();
    EXPECT_TRUE(shows_registered()) << lid.control("display");
}

INSTANTIATE_TEST_SUITE_P(OwnContact, RegistrarListingManyBindings, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Last" : "First");
                         });

// The called party answers the INVITE with a 302 of 2,000 Contacts, the
// first of them a second party, who is busy: the phone acknowledges the
// 302, calls the second party, and shows the call busy.
TEST_F(LargeAnswers, ARedirectionOfTwoThousandContactsIsAcknowledgedAndFollowed) {
    const struct {
        const char* name;
        std::vector<std::string> options;  // of the called party's sipp
        const char* uri_parameters;        // of the address dialled
    } rows[] = {{"tcp", {"-t", "t1"}, ";transport=tcp"}, {"udp", {}, ""}};
    int block = 87;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        sipp_uas moved;
        ASSERT_TRUE(moved.start(directory, std::string("moved-") + r.name,
                                t::scenario(t::recv_request("INVITE") + t::send(t::answer("486 Busy Here")) +
                                            t::recv_request("ACK")),
                                own_address(block++), free_port()));
        // The sipp scenario file holds at most 64 KiB: the Contacts are
        // short, and all but the first name hosts that are never called.
        std::string contacts = "Contact: <" + moved.target("moved") + ">\n";
        for (int n = 1; n < 2000; n++) {
            const std::string number = std::to_string(10000 + n).substr(1);
            contacts += "Contact: <sip:n" + number + "@n.test>\n";
        }
        const std::string redirection = "SIP/2.0 302 Moved Temporarily\n[last_Via:]\n[last_From:]\n"
                                        "[last_To:];tag=[pid]r\n[last_Call-ID:]\n[last_CSeq:]\n" +
                                        contacts + "Content-Length: 0\n";
        sipp_uas called;
        ASSERT_TRUE(called.start(directory, std::string("called-") + r.name,
                                 t::scenario(t::recv_request("INVITE") + t::send(redirection) + t::recv_request("ACK")),
                                 own_address(block++), free_port(), 1, r.options));
        store_taken("user_dp_str1", "!^55$!" + called.target("service") + r.uri_parameters + "!d");
        press("5");
        press("5");
        ASSERT_TRUE(wait_sent("INVITE " + moved.target("moved") + " SIP/2.0")) << called.messages() << diagnostics();
        EXPECT_EQ(called.wait(), 0) << "the 302 was acknowledged\n" << called.messages() << diagnostics();
        EXPECT_EQ(moved.wait(), 0) << moved.messages() << diagnostics();
        ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 17, "Busy: <sip:moved@") == 0; }))
            << line(0) << "|" << line(1);
        press("CANCEL");
        ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == idle_keys; })) << line(1);
    }
}

}  // namespace
