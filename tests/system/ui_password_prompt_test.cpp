// A registrar's challenge for an identity without a password, with the real
// lid and vant710 on the simulated board and kamailio as the registrar: the
// phone asks for the password on its display ("Password (realm)"), masked;
// the digits typed on the board's keys become the identity's password and
// the registration succeeds. The password shows on no display line and
// goes to the daemon's flash only as the identity's setting. Skipped when
// kamailio is missing.
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class UiPasswordPrompt : public ::testing::Test {
protected:
    void SetUp() override {
        if (kamailio_path().empty() || kamcmd_path().empty())
            GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
        registrar_port = free_port();
        const int sip_port = free_sip_port();
        const std::string directory = lid.board();
        ASSERT_FALSE(directory.empty());
        ASSERT_TRUE(registrar.start(directory, registrar_address, registrar_port, {{"201", "4321"}})) << registrar.log();
        std::vector<std::string> settings = wizard_answer_records();
        settings.insert(settings.end(), {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                                         "ip_adr:RW:127.0.0.1", "edit_alpha_mode:RW:123", "user_name1:RW:201",
                                         "user_host1:RW:" + registrar_address + ":" + std::to_string(registrar_port)});
        ASSERT_EQ(start_with_relay(lid, relay, settings), "");
    }

    void TearDown() override {
        if (!relay) return;
        lid.expect_running_clean();
        registrar.stop();
    }

    bool registered(std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        while (clock_type::now() < deadline) {
            if (registrar.bindings().find("AoR: 201") != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    const std::string registrar_address = own_address(29);
    int registrar_port = 0;
    kamailio_registrar registrar;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    int next_cseq = 96000;
};

TEST_F(UiPasswordPrompt, ChallengeAsksForTheMaskedPasswordAndTheRegistrationSucceeds) {
    // Past the start screen: on the idle screen a challenge opens the entry.
    relay->send_to_application(clock_skip(6000, next_cseq++));
    wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1].find("CallLog") != std::string::npos; },
                    10000ms);
    // The identity registers again (its name is written once more), is
    // challenged and asks for the password.
    relay->send_to_application(setting_parm("user_realname1", "Alice", next_cseq++));
    const display_grid prompt = wait_for_screen(
        *relay, [](const display_grid& g) { return g.lines[0].rfind("Password (", 0) == 0; }, 15000ms);
    ASSERT_EQ(prompt.lines[0].rfind("Password (", 0), 0u) << prompt.lines[0] << "|" << prompt.lines[1];
    // The realm (the registrar's domain) as far as the line holds it.
    EXPECT_EQ(prompt.lines[0].substr(10, 6), registrar_address.substr(0, 6)) << prompt.lines[0];
    EXPECT_FALSE(registered(0ms));

    for (const char* key : {"4", "3", "2", "1"}) ASSERT_EQ(lid.control(std::string("key ") + key), "ok");
    const display_grid typed =
        wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1].find("****") != std::string::npos; },
                        10000ms);
    EXPECT_NE(typed.lines[1].find("****"), std::string::npos) << typed.lines[1];
    ASSERT_EQ(lid.control("key ENTER"), "ok");
    EXPECT_TRUE(registered(20s)) << registrar.log();

    // The digits were never on the display, and only the identity's
    // setting carries them to the flash.
    for (const lpcp_message& m : display_requests(relay->from_application()))
        EXPECT_EQ(m.body.find("4321"), std::string::npos) << m.body;
    std::string user_pass;
    for (const lpcp_message& m : relay->from_application()) {
        if (!m.is_request("SETTINGS STORE")) continue;
        if (m.header("Name") == "user_pass1") user_pass = m.body;
        if (m.header("Name") == "auth_tmp_pass") { EXPECT_EQ(m.body, ""); }
    }
    EXPECT_EQ(user_pass, "4321");
}

}  // namespace
