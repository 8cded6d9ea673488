// The screens opened beside a call (the menu and what it leads to, the
// lists, the phone book, the questions and entries): their silence never
// switches the audio off under a call, leaving them returns to the call and
// not to the idle screen, and the hook put on in them ends the call.
#include <functional>

#include "ui/core/gui_calls_fixture.h"

namespace {

using test_support::text;

class GuiBesideCalls : public test_support::gui_calls_fixture {
protected:
    // An outgoing call to 201 answered by the far end, on the handset:
    // mode 10, its audio playing; its id in `call`.
    void connected_call() {
        keys({"2", "0", "1", "ENTER"});
        call = std::to_string(gui().next_call_id);
        event("CONNECTED", call.c_str());
        key("OFFHOOK");
        ASSERT_EQ(gui().mode, mode_connected);
        ASSERT_EQ(gui().audio_path, 2);
        commands();
        sent();
    }

    // A new connected call (the old calls gone), then the screen opened
    // over it, prepared as the key that opens it would.
    void open_over_a_call(screen_mode screen, const std::function<void(gui_object&)>& prepare) {
        gui().calls.clear();
        gui().set_mode(mode_idle);
        connected_call();
        prepare(gui());
        gui().set_mode(screen);
    }

    std::string call;

    // The requests since the last look that switch the audio off or reset
    // the media channels, as their first lines and values.
    std::vector<std::string> audio_off() {
        std::vector<std::string> out;
        for (const std::string& r : requests_without_cseq())
            if (r.rfind("RTP RESET", 0) == 0 ||
                (r.rfind("SPEAKER DESTINATION", 0) == 0 && r.find("Value: NONE") != std::string::npos))
                out.push_back(r.substr(0, r.find("\r\n")));
        return out;
    }

    // The destination, mixer and program requests since the last look.
    std::vector<std::string> sound() {
        std::vector<std::string> out;
        for (const std::string& r : requests_without_cseq()) {
            const size_t value = r.find("Value: ");
            if (r.rfind("SPEAKER DESTINATION", 0) == 0 || r.rfind("SPEAKER MIXER", 0) == 0)
                out.push_back(r.substr(8, r.find(' ', 8) - 8) + " " +
                              r.substr(value + 7, r.find("\r\n", value) - value - 7));
            else if (r.rfind("SPEAKER SYNTH", 0) == 0)
                out.push_back("SYNTH " + r.substr(r.find("\r\n\r\n") + 4));
        }
        return out;
    }
};

// Each screen that can be opened beside a call, with what opens it.
struct beside_row {
    const char* name;
    screen_mode mode;
    std::function<void(gui_object&)> prepare;
};

const beside_row beside_rows[] = {
    {"menu", mode_menu, [](gui_object& g) { g.menu_page = 7; }},
    {"call lists", mode_lists, [](gui_object& g) { g.lists_list = 1; }},
    {"identities", mode_identities, [](gui_object& g) { g.identity_line = 0; }},
    {"phone book", mode_phonebook, [](gui_object& g) { g.phonebook_step = 0; }},
    {"reboot question", mode_confirm, [](gui_object& g) { g.confirm_kind = 1; }},
    {"language", mode_wizard, [](gui_object& g) { g.wizard_step = 10; }},
    {"do-not-disturb question", mode_dnd_question, [](gui_object& g) { g.onoff_kind = 0; }},
    {"call-waiting question", mode_call_waiting_question, [](gui_object& g) { g.onoff_kind = 1; }},
    {"text entry", mode_edit,
     [](gui_object& g) {
         g.edit_setting = str("redirect_number");
         g.edit_kind = 4;
         g.edit_return_mode = mode_menu;
     }},
    {"ENUM", mode_enum, [](gui_object& g) { g.enum_state = 0; }},
    {"contrast", mode_volume, [](gui_object& g) { g.volume_item = 6; }},
    {"deny list", mode_deny_list, [](gui_object&) {}},
    {"mailbox", mode_mailbox, [](gui_object&) {}},
    {"system information", mode_sysinfo, [](gui_object& g) { g.info_kind = 1; }},
};

TEST_F(GuiBesideCalls, NoScreenSwitchesTheAudioOffUnderACallAndTheHookEndsTheCall) {
    for (const beside_row& r : beside_rows) {
        SCOPED_TRACE(r.name);
        open_over_a_call(r.mode, r.prepare);
        key("1");
        key("RIGHT");
        EXPECT_EQ(audio_off(), std::vector<std::string>{});
        key("ONHOOK");
        EXPECT_EQ(commands(), (std::vector<std::string>{"CLOSE [" + call + "]", "ONHOOK [" + call + "]"}));
        EXPECT_TRUE(gui().calls.empty());
    }
}

TEST_F(GuiBesideCalls, WhatAScreensSilenceGivesBesideTheCalls) {
    const std::string silence = "SYNTH PLAY 0 0 0\n";
    const std::string waiting = "SYNTH PLAY 100 20 400\nPLAY 100 0 0\nLOOP 2 2 0\nPLAY 6000 0 0\nLOOP 4 2 2\n";
    struct row {
        const char* name;
        std::vector<int> states;  // of the calls, in list order
        std::vector<std::string> sound;
    } rows[] = {
        // The call talks on the handset: its audio plays on, the microphone open.
        {"talking", {0}, {"DESTINATION HANDSET", "MIXER RTP", silence}},
        {"held by the far end", {2}, {"DESTINATION HANDSET", "MIXER RTP", silence}},
        {"talking, another waiting", {0, 3}, {"DESTINATION HANDSET", "MIXER SYNTH-RTP", waiting}},
        // Held: quiet on the handset, no call audio, the channel left open.
        {"held", {1}, {"DESTINATION HANDSET", "MIXER SYNTH", silence}},
        // Ringing: the ringer plays on.
        {"ringing", {3}, {}},
        {"ringing, another held", {1, 3}, {}},
        // Only without a call is the audio switched off.
        {"no call", {}, {"DESTINATION NONE", silence}},
        {"a closed call", {5}, {"DESTINATION NONE", silence}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        gui().calls.clear();
        gui().set_mode(mode_settings);  // draws nothing by itself
        int id = 40;
        for (const int s : r.states) add_call(id++, s);
        gui().audio_path = 2;
        gui().synth_kind = 99;  // nothing counts as playing
        sent();
        gui().synthesizer(0, 1, 0, 3);
        EXPECT_EQ(sound(), r.sound);
    }
}

TEST_F(GuiBesideCalls, ScreensLeftForTheIdleScreenReturnToTheCall) {
    struct row {
        const char* name;
        screen_mode mode;
        const char* key;
        std::function<void(gui_object&)> prepare;
    } rows[] = {
        {"call-waiting question cancelled", mode_call_waiting_question, "CANCEL",
         [](gui_object& g) { g.onoff_kind = 1; }},
        {"call-waiting question answered", mode_call_waiting_question, "F1", [](gui_object& g) { g.onoff_kind = 1; }},
        {"ENUM cancelled", mode_enum, "CANCEL", [](gui_object& g) { g.enum_state = 0; }},
        {"identity activated", mode_identities, "F2", [](gui_object& g) { g.identity_line = 1; }},
    };
    settings().set_indexed(setting_id::user_name, 2, str("bob"), true);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        open_over_a_call(r.mode, r.prepare);
        sent();
        key(r.key);
        EXPECT_EQ(gui().mode, mode_connected);
        EXPECT_EQ(audio_off(), std::vector<std::string>{});
        EXPECT_EQ(commands(), std::vector<std::string>{});
    }
    // Without a call the idle screen comes as before.
    gui().calls.clear();
    gui().onoff_kind = 1;
    gui().set_mode(mode_call_waiting_question);
    key("CANCEL");
    EXPECT_EQ(gui().mode, mode_idle);
}

// A call that arrives while the menu is open over a conversation is
// announced by the call's own waiting beeps in the call's audio, not by the
// ringer on the loudspeaker.
TEST_F(GuiBesideCalls, ACallWaitingInTheMenuBeepsInTheCallsAudio) {
    connected_call();
    key("FUNCTION");
    ASSERT_EQ(gui().mode, mode_menu);
    sent();
    ring("9");
    EXPECT_EQ(gui().mode, mode_menu);
    EXPECT_EQ(gui().audio_path, 2);
    EXPECT_EQ(sound(), (std::vector<std::string>{
                           "DESTINATION HANDSET", "MIXER SYNTH-RTP",
                           "SYNTH PLAY 100 20 400\nPLAY 100 0 0\nLOOP 2 2 0\nPLAY 6000 0 0\nLOOP 4 2 2\n"}));
    // Without a conversation the ringer rings.
    gui().calls.clear();
    gui().set_mode(mode_idle);
    key("FUNCTION");
    sent();
    ring("11");
    const std::vector<std::string> ringing = sound();
    ASSERT_FALSE(ringing.empty());
    EXPECT_EQ(ringing[0], "DESTINATION RINGER");
}

}  // namespace
