// The tone kinds: the route, the mixer and the program each one sends, the
// repeat suppression and the stutter dial tone.
#include "ui/core/gui_calls_fixture.h"

namespace {

using test_support::text;

class GuiTones : public test_support::gui_calls_fixture {
protected:
    void SetUp() override {
        gui_calls_fixture::SetUp();
        gui().set_mode(mode_settings);  // a screen that draws nothing by itself
        sent();
    }

    // The destination, mixer and program requests of one output, as
    // "DESTINATION x", "MIXER x" and "SYNTH <program>".
    std::vector<std::string> play(int kind, int speaker, int path = 3) {
        gui().synth_kind = 99;  // nothing counts as playing
        gui().synthesizer(kind, speaker, 0, path);
        return essentials();
    }
    std::vector<std::string> essentials() {
        std::vector<std::string> out;
        for (const std::string& r : requests_without_cseq()) {
            const size_t value = r.find("Value: ");
            if (r.rfind("SPEAKER DESTINATION", 0) == 0)
                out.push_back("DESTINATION " + r.substr(value + 7, r.find("\r\n", value) - value - 7));
            else if (r.rfind("SPEAKER MIXER", 0) == 0)
                out.push_back("MIXER " + r.substr(value + 7, r.find("\r\n", value) - value - 7));
            else if (r.rfind("SPEAKER SYNTH", 0) == 0)
                out.push_back("SYNTH " + r.substr(r.find("\r\n\r\n") + 4));
        }
        return out;
    }
};

TEST_F(GuiTones, EveryKindRouteMixerProgram) {
    const std::string silence = "PLAY 0 0 0\n";
    const std::string dial = text(gui().dial_tone), ringback = text(gui().ringback_tone),
                      busy = text(gui().busy_tone), ringer = text(gui().default_ringer);
    ASSERT_FALSE(dial.empty());
    ASSERT_FALSE(busy.empty());
    const std::string waiting = "PLAY 100 20 400\nPLAY 100 0 0\nLOOP 2 2 0\nPLAY 6000 0 0\nLOOP 4 2 2\n";
    const std::string release = "PLAY 225 40 400\nPLAY 125 0 0\nLOOP 2 3 0\nPLAY 600 0 0\nLOOP 4 2 2\n";
    const std::string knock = "PLAY 200 25 300\nPLAY 200 0 0\nLOOP 2 2 0\n";
    const std::string notice = "PLAY 100 20 400\nPLAY 100 0 0\nLOOP 2 2 0\nPLAY 600 0 0\nLOOP 4 2 2\nLOOP 1 0 0\n";
    const std::string answer = "PLAY 200 20 528\nPLAY 100 0 0\n";
    struct row {
        int kind;
        const char* destination;  // on the loudspeaker
        const char* mixer;        // "" when none is sent
        std::string program;
    } rows[] = {
        {0, "NONE", "", silence},          {1, "SPEAKER", "SYNTH", dial},
        {2, "SPEAKER", "SYNTH", ringback}, {3, "SPEAKER", "RTP", silence},
        {4, "RINGER", "SYNTH", ringer},    {5, "RINGER", "SYNTH", ringer},
        {6, "RINGER", "SYNTH", "melody"},  {7, "SPEAKER", "SYNTH", busy},
        {8, "SPEAKER", "SYNTH", busy},     {9, "SPEAKER", "SYNTH-RTP", waiting},
        {10, "SPEAKER", "SYNTH", release}, {11, "SPEAKER", "SYNTH-RTP", silence},
        {12, "RINGER", "SYNTH", silence},  {13, "SPEAKER", "SYNTH-RTP", knock},
        {14, "SPEAKER", "SYNTH", notice},  {15, "RINGER", "SYNTH-RTP", answer},
        {16, "SPEAKER", "SYNTH", "FIFO\n"},
    };
    for (const row& r : rows) {
        std::vector<std::string> want = {std::string("DESTINATION ") + r.destination};
        if (*r.mixer) want.push_back(std::string("MIXER ") + r.mixer);
        std::vector<std::string> got = play(r.kind, 1);
        if (r.program == "melody") {
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(got[2].substr(0, 29), "SYNTH DING 300 60 294 30 220\n");
            EXPECT_EQ(std::count(got[2].begin(), got[2].end(), '\n'), 21);
            got.pop_back();
        } else {
            want.push_back("SYNTH " + r.program);
        }
        EXPECT_EQ(got, want) << "kind " << r.kind;
        // No program line is ended by CR.
        for (const std::string& g : got) EXPECT_EQ(g.find('\r'), std::string::npos) << r.kind;
    }
    EXPECT_TRUE(play(17, 1).empty());
    // Off the loudspeaker the device route takes the handset; the ringer
    // route stays on the ringer.
    EXPECT_EQ(play(2, 0, 2), (std::vector<std::string>{"DESTINATION HANDSET", "MIXER SYNTH", "SYNTH " + ringback}));
    EXPECT_EQ(play(5, 0, 2), (std::vector<std::string>{"DESTINATION RINGER", "MIXER SYNTH", "SYNTH " + ringer}));
}

TEST_F(GuiTones, RepeatsAreSuppressedExceptTheRinger) {
    play(2, 0, 2);
    gui().synthesizer(2, 0, 0, 2);
    EXPECT_TRUE(essentials().empty());
    gui().synthesizer(2, 0, 0, 0);  // only the path changes
    EXPECT_EQ(essentials().size(), 3u);
    play(5, 1);
    gui().synthesizer(5, 1, 0, 3);
    EXPECT_EQ(essentials().size(), 3u);
    // After the knock the call audio is not sent again: the mixer returns
    // to it by itself.
    play(13, 1);
    gui().synthesizer(3, 1, 0, 3);
    EXPECT_TRUE(essentials().empty());
}

TEST_F(GuiTones, MutedFlagIsKeptPerPhone) {
    play(3, 1);
    // Another phone's user interface plays with its microphone muted...
    gui_object other;
    other.mic_muted = 1;
    other.synth_kind = 99;
    other.synthesizer(3, 1, 0, 3);
    sent();
    // ...which does not make this phone send its call audio again.
    gui().synthesizer(3, 1, 0, 3);
    EXPECT_TRUE(essentials().empty());
    gui().mic_muted = 1;
    gui().synthesizer(3, 1, 0, 3);
    EXPECT_EQ(essentials().size(), 3u);
}

TEST_F(GuiTones, StutterDialToneTimerEndsWithTheTone) {
    gui().mwi.push_back(mwi_record());
    set(setting_id::mwi_dialtone, "stutter");
    set(setting_id::broadsoft_call_control, "on");
    const std::string stutter = text(gui().stutter_tone), dial = text(gui().dial_tone);
    ASSERT_FALSE(stutter.empty());
    EXPECT_EQ(play(1, 1).back(), "SYNTH " + stutter);
    test_support::advance_timers(2000);
    EXPECT_EQ(essentials(), (std::vector<std::string>{"SYNTH " + dial}));
    // Another tone within the two seconds: the dial tone does not follow.
    play(1, 1);
    play(7, 1);
    test_support::advance_timers(2000);
    EXPECT_TRUE(essentials().empty());
}

TEST_F(GuiTones, HoldReminderKnocksWhileACallIsHeld) {
    add_call(5, 0);
    add_call(6, 1);
    gui().set_mode(mode_connected);
    sent();
    test_support::advance_timers(30000);
    const std::vector<std::string> got = essentials();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "SYNTH PLAY 200 25 300\nPLAY 200 0 0\nLOOP 2 2 0\n");
    gui().calls.back().state = 0;
    test_support::advance_timers(30000);
    for (const std::string& g : essentials()) EXPECT_EQ(g.find("PLAY 200 25 300"), std::string::npos);
}

}  // namespace
