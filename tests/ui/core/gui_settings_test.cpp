// The settings observers: time zone and daylight saving (on the clock and
// the log's stamps), tone schemes, languages, dial plans, action URLs, and
// their registration on the first entry of the wizard only.
#include "ui/core/gui_fixture.h"

namespace {

using test_support::log_lines_with;
using test_support::text;

class GuiSettings : public test_support::gui_fixture {};

TEST_F(GuiSettings, TimeZoneSetsOffsetAndDaylightSaving) {
    to_idle();
    clock_stop(1782907200, 0);  // 1 July 2026 12:00 UTC
    set(setting_id::time_24_format, "on");
    set(setting_id::timezone, "ger+1");
    EXPECT_EQ(text(settings().get(setting_id::utc_offset)), "3600");
    EXPECT_EQ(text(settings().get(setting_id::dst)), "3600 03.05.07 02:00:00 10.05.07 03:00:00");
    EXPECT_EQ(gui().utc_offset, 3600);
    EXPECT_EQ(gui().dst_start, 1774746000);  // 29 March 2026 01:00 UTC
    EXPECT_EQ(gui().dst_end, 1792890000);    // 25 October 2026 01:00 UTC
    EXPECT_EQ(log_lines_with("start_dst(1774746000) end_dst(1792890000) offset_dst(3600) offset_utc(3600)"), 1);
    EXPECT_EQ(log_lines_with("start DST: 03/29/2026 01:00:00 (1774746000)"), 1);
    EXPECT_EQ(log_lines_with("end DST: 10/25/2026 01:00:00 (1792890000)"), 1);
    // The clock of the idle screen and the log's stamps are in summer time.
    EXPECT_EQ(text(gui().shown_line1).substr(19), "14:00") << text(gui().shown_line1) << "/" << gui().mode;
    log_buffer_clear();
    debug_log(1, "stamp\n");
    EXPECT_EQ(text(log_buffer_line(0)), "[1]1/7/2026 14:00:00: stamp\n");
    // An unknown zone changes nothing.
    set(setting_id::timezone, "XYZ+3");
    EXPECT_EQ(text(settings().get(setting_id::utc_offset)), "3600");
}

TEST_F(GuiSettings, MalformedRulesGiveNoDaylightSaving) {
    struct row {
        const char* rule;
        int logged;
    } rows[] = {
        {"3600 01.04 12:00:00 10.05.07 01:00:00", 0},
        {"3600 09.01.07 01:00:00 04:01:07 02:00:00", 1},  // start valid, end not: logged with zeros
        {"0 03.05.07 02:00:00 10.05.07 03:00:00", 0},
        {"", 0},
    };
    for (const row& r : rows) {
        set(setting_id::dst, "3600 03.05.07 02:00:00 10.05.07 03:00:00");
        log_buffer_clear();
        set(setting_id::dst, r.rule);
        EXPECT_EQ(gui().dst_start, 0) << r.rule;
        EXPECT_EQ(gui().dst_end, 0) << r.rule;
        EXPECT_EQ(gui().dst_offset, 0) << r.rule;
        EXPECT_EQ(log_lines_with("start_dst(0) end_dst(0) offset_dst(0)"), r.logged) << r.rule;
    }
}

TEST_F(GuiSettings, ToneSchemesLanguagesAndDialPlans) {
    set(setting_id::tone_scheme, "XYZ");  // a fresh phone: row 0
    EXPECT_EQ(text(gui().dial_tone), "PLAY 0 25 425\n");
    EXPECT_EQ(gui().tone_flag, 1);
    set(setting_id::tone_scheme, "GER");
    set(setting_id::tone_scheme, "XYZ");  // keeps the German programs
    EXPECT_EQ(text(gui().dial_tone), "PLAY 0 40 425\n");
    EXPECT_EQ(gui().tone_flag, 0);
    set(setting_id::tone_scheme, "usa");
    EXPECT_EQ(text(gui().busy_tone), "PLAY 500 60 480 60 620\nPLAY 500 0 0\nLOOP 2 0 0\n");

    const struct {
        const char* name;
        int index;
    } languages[] = {{"deutsch", 2}, {"English", 0}, {"Latin", 0}, {"Dansk", 13}};
    for (const auto& l : languages) {
        set(setting_id::language, l.name);
        EXPECT_EQ(gui().language, l.index) << l.name;
    }

    settings().set_indexed(setting_id::user_dp_str, 3, str("!^00!+!! !^0!+49!"), true);
    ASSERT_EQ(gui().lines[2].dial_plan.size(), 2);
    EXPECT_EQ(text(gui().lines[2].dial_plan.front()), "!^00!+!!");
    settings().set_indexed(setting_id::user_dp_exp, 3, str("[0-9]+"), true);
    EXPECT_EQ(text(gui().lines[2].dial_plan_exp), "[0-9]+");

    set(setting_id::mute, "on");
    EXPECT_EQ(gui().mic_muted, 1);
    set(setting_id::ring_sound, "Ringer3");
    EXPECT_EQ(text(gui().default_ringer).substr(0, 16), "PLAY 100 50 800\n");
    set(setting_id::display_method, "display_number");
    EXPECT_EQ(gui().display_method, 2);
}

TEST_F(GuiSettings, ObserversAreRegisteredOnce) {
    to_idle();
    // The wizard entered again (the menus do that) registers nothing more.
    gui().set_mode(mode_wizard);
    gui().set_mode(mode_idle);
    gui().set_mode(mode_wizard);
    set(setting_id::action_redirection_on_url, "http://192.0.2.9/on");
    log_buffer_clear();
    set(setting_id::redirect_event, "all");
    EXPECT_EQ(log_lines_with("webclient: GET http://192.0.2.9:80/on"), 1);
    set(setting_id::redirect_time, "20");
    set(setting_id::action_redirection_off_url, "https://192.0.2.9:8443");
    set(setting_id::redirect_event, "time");
    EXPECT_EQ(log_lines_with("webclient: GET https://192.0.2.9:8443/"), 1);
}

TEST_F(GuiSettings, HookActionUrls) {
    to_idle();
    set(setting_id::action_offhook_url, "http://192.0.2.7");
    log_buffer_clear();
    key("OFFHOOK");
    EXPECT_EQ(log_lines_with("webclient: GET http://192.0.2.7:80/"), 1);
    set(setting_id::action_offhook_url, "");
    key("ONHOOK");
    key("OFFHOOK");
    EXPECT_EQ(log_lines_with("webclient: GET"), 1);
}

TEST_F(GuiSettings, PartyTexts) {
    EXPECT_EQ(text(gui_object::address_text(str("\"Bob\" <sip:12@host;user=phone>"))), "12@host");
    EXPECT_EQ(text(gui_object::address_user(str("\"Bob\" <sip:12@host;user=phone>"))), "12");
    EXPECT_EQ(text(gui_object::address_user(str("<sip:host.example>"))), "host.example");
    EXPECT_EQ(text(gui_object::address_text(str("<sip:host.example>"))), "@host.example");
}

}  // namespace

namespace {

class GuiLoadedSettings : public test_support::phone_fixture {};

// The observers are registered when the phone starts, before the daemon
// hands over the stored settings: those reach the user interface when the
// load ends.
TEST_F(GuiLoadedSettings, StoredTimeZoneAndSchemeHoldFromTheStart) {
    clock_stop(1782907200, 0);  // 1 July 2026 12:00 UTC
    start();
    feed(parm("utc_offset", "3600", 1) + parm("dst", "3600 03.05.07 02:00:00 10.05.07 03:00:00", 2) +
         parm("tone_scheme", "USA", 3) + parm("language", "Deutsch", 4) + parm("dnd_mode", "on", 5) +
         parm("action_dnd_on_url", "http://192.0.2.1/dnd", 6) + end_of_settings(7));
    gui_object& gui = the_phone->gui;
    EXPECT_EQ(gui.utc_offset, 3600);
    EXPECT_EQ(gui.dst_start, 1774746000);
    EXPECT_EQ(gui.dst_offset, 3600);
    EXPECT_EQ(test_support::text(gui.dial_tone), "PLAY 0 40 440 40 350\n");
    EXPECT_EQ(gui.language, 2);
    clock_run();
}

}  // namespace
