// A blind transfer made with the phone's keys, as a user makes it, judged
// by what the board's display shows: the phone and two baresips (202, 203)
// are registered at kamailio, which record-routes the calls, answers a
// number it does not know with 404 and refuses transfers to 998. The user
// dials 202, presses Xfer, types the target and ENTER. However the transfer
// ends, the user is back where the call ended: the closed screen and then
// the idle screen when the call is over (the target answered, or failed and
// the far end reported it, or the far end hung up while the target was
// typed), the call itself when it still stands (the transfer was refused).
#include <string>

#include "gtest/gtest.h"
#include "support/tone_analysis.h"
#include "system/baresip_peer.h"
#include "system/board_audio.h"
#include "system/call_peers.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

struct transfer_case {
    const char* name;
    const char* target;        // typed on the transfer screen
    bool hang_up_while_typed;  // the far end hangs up before ENTER
    const char* report;        // the status of the far end's last report ("" for none)
    bool call_stands;          // the transfer fails and the call goes on
};

const transfer_case cases[] = {
    {"KnownTarget", "203", false, "SIP/2.0 200", false},
    {"TargetTheServerDoesNotKnow", "999", false, "SIP/2.0 404", false},
    {"FarEndHangsUpWhileTheTargetIsTyped", "99", true, "", false},
    {"TransferTheServerRefuses", "998", false, "", true},
};

void PrintTo(const transfer_case& c, std::ostream* out) { *out << c.name; }

const char* const connected_keys = "|  Xfer    Mute   Cancel |";
const char* const idle_keys_line = "|   DND   PhoneBk CallLog|";

class TransferByKeys : public idle_phone_fixture, public ::testing::WithParamInterface<transfer_case> {
protected:
    TransferByKeys() {
        registrar.record_route_calls = true;
        registrar.unknown_users_not_found = true;
        registrar.refused_transfer_user = "998";
        registrar_users["202"] = "pw202";
        registrar_users["203"] = "pw203";
    }

    // A baresip registered at kamailio as `user`, answering at once.
    bool start_peer(baresip_peer& peer, const std::string& user, int block) {
        peer.registrar = registrar_address + ":" + std::to_string(registrar.port);
        peer.password = "pw" + user;
        peer.answering = true;
        if (!peer.prepare(directory + "/" + user, own_address(block), free_ports(2), user) || !peer.run(60))
            return false;
        for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
            if (registrar.bindings().find("AoR: " + user) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The first SIP text the phone sent that begins with `start` after the
    // first that begins with `after`; empty when none.
    std::string sent_after(const std::string& after, const std::string& start) {
        bool seen = false;
        for (const std::string& text : phone_sent("")) {
            if (seen && text.compare(0, start.size(), start) == 0) return text;
            seen = seen || text.compare(0, after.size(), after) == 0;
        }
        return std::string();
    }

    // The far end's reports of the transfer that reached the phone.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_lid()) {
            const size_t body = m.body.find("\r\n\r\n");
            if (m.is_request("TUNNEL UDP PDU") && m.body.compare(0, 7, "NOTIFY ") == 0 && body != std::string::npos)
                out.push_back(m.body.substr(body + 4, m.body.find("\r\n", body + 4) - body - 4));
        }
        return out;
    }
};

}  // namespace

TEST_P(TransferByKeys, TheUserIsBackWhereTheCallEnded) {
    if (baresip_path().empty()) GTEST_SKIP() << "baresip is not installed (Debian package baresip-core)";
    const transfer_case& c = GetParam();
    baresip_peer bob, carol;
    ASSERT_TRUE(start_peer(bob, "202", 69)) << bob.log() << registrar.log();
    if (std::string(c.target) == "203") {
        ASSERT_TRUE(start_peer(carol, "203", 70)) << carol.log() << registrar.log();
    }

    for (const char* k : {"2", "0", "2", "ENTER"}) press(k);
    ASSERT_NE(board_until(connected_keys, 15s).find(connected_keys), std::string::npos)
        << board_display() << diagnostics() << bob.log();
    press("F1");
    ASSERT_NE(board_until("Clear |").find("Clear |"), std::string::npos) << board_display();
    for (const char* k = c.target; *k; k++) press(std::string(1, *k));
    ASSERT_NE(board_until(c.target).find(c.target), std::string::npos) << board_display();

    if (c.hang_up_while_typed) {
        ASSERT_TRUE(bob.command("/hangup"));
        ASSERT_TRUE(wait_event("CLOSED")) << diagnostics() << bob.log();
    } else {
        press("ENTER");
        ASSERT_TRUE(wait_sent("REFER sip:")) << diagnostics();
    }

    if (c.call_stands) {
        // Back on the call: its screen, the call taken back from the hold
        // the transfer key put it on (an INVITE after the REFER that asks
        // for sound both ways), and the far end's tone at the loudspeaker.
        ASSERT_TRUE(wait_final_answer(phone_sent("REFER sip:")[0])) << diagnostics();
        const size_t heard_before = board_wav(lid, "speaker").size();
        const std::string shown = board_until(connected_keys);
        EXPECT_NE(shown.find("|202 "), std::string::npos) << shown;
        EXPECT_NE(shown.find(connected_keys), std::string::npos) << shown << diagnostics();
        std::string resume;
        for (const auto deadline = clock_type::now() + 10s; resume.empty() && clock_type::now() < deadline;) {
            std::this_thread::sleep_for(50ms);
            resume = sent_after("REFER sip:", "INVITE sip:");
        }
        ASSERT_FALSE(resume.empty()) << "the call was not taken back from hold\n" << diagnostics();
        EXPECT_EQ(resume.find("a=sendonly"), std::string::npos) << resume;
        EXPECT_EQ(resume.find("a=inactive"), std::string::npos) << resume;
        std::vector<int16_t> sound;
        for (const auto deadline = clock_type::now() + 10s; sound.size() < 1600 && clock_type::now() < deadline;) {
            std::this_thread::sleep_for(100ms);
            sound = board_sound_since(lid, "speaker", heard_before);
        }
        ASSERT_GE(sound.size(), 1600u) << "nothing heard after the refusal\n" << diagnostics();
        EXPECT_GT(test_support::tone_amplitude(sound.data(), 1600, 440),
                  5 * test_support::tone_amplitude(sound.data(), 1600, 1000));
        EXPECT_TRUE(phone_sent("BYE sip:").empty()) << diagnostics();
        press("CANCEL");
        EXPECT_NE(board_until(idle_keys_line).find(idle_keys_line), std::string::npos) << board_display();
        return;
    }

    // The call is over: the closed screen names it, then the idle screen
    // comes; the transfer's entry screen is left behind at once.
    const std::string closed = board_until("|Closed: 202");
    EXPECT_NE(closed.find("|Closed: 202"), std::string::npos) << closed << diagnostics() << bob.log();
    const std::string idle = board_until(idle_keys_line);
    EXPECT_NE(idle.find(idle_keys_line), std::string::npos) << idle;
    if (*c.report) {
        // The far end's last report came, with the target's answer.
        const std::vector<std::string> r = reports();
        ASSERT_FALSE(r.empty()) << diagnostics();
        EXPECT_EQ(r.back().compare(0, 11, c.report), 0) << r.back();
        EXPECT_FALSE(phone_sent("BYE sip:").empty()) << "the report ended the call\n" << diagnostics();
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, TransferByKeys, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<transfer_case>& info) { return std::string(info.param.name); });
