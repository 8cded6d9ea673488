// The lamp, speaker, microphone and contrast requests.
#include "ui/core/gui_fixture.h"

namespace {

// Calls the setters of the user interface directly and compares the complete text of the LPCP
// requests they produce, without the sequence number. The order of the requests counts as much as
// their content, since whole lists are compared.
class GuiRequests : public test_support::gui_fixture {
protected:
    // The mode change comes before sent(), so that requests caused by the preparation are out of
    // the way when a test compares its exact list.
    void SetUp() override {
        gui_fixture::SetUp();
        to_idle();
        gui().set_mode(mode_settings);
        sent();
    }

    // These requests carry their value in a header and have no body, hence no Content-Length.
    static std::string value(const std::string& command, const std::string& v) {
        return command + " LPCP/1.1\r\nValue: " + v + "\r\n\r\n";
    }
    // The length is computed from the body, so the rows only spell out the lamp lines.
    static std::string led(const std::string& body) {
        return "DISPLAY LED LPCP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

TEST_F(GuiRequests, LampsAreSentOnlyWhenTheyChange) {
    // The rows depend on their order, as each lamp's last state is kept: the second row repeats
    // slot 1, state 3 and must send nothing. Slot and lamp numbers differ, slot 0 being lamp 2 and
    // slot 5 lamp 1. States 3, 2 and 4 blink with 500, 1000 and 2000.
    struct row {
        int slot, state;
        std::vector<std::string> expected;
    } rows[] = {
        {1, 3, {led("Led: 3\r\nFreq: 500\r\nState: Blink\r\n")}},
        {1, 3, {}},
        {0, 1, {led("Led: 2\r\nState: On\r\n")}},
        {5, 2, {led("Led: 1\r\nFreq: 1000\r\nState: Blink\r\n")}},
        {4, 4, {led("Led: 6\r\nFreq: 2000\r\nState: Blink\r\n")}},
        {2, 5, {led("Led: 4\r\nState: Off\r\n")}},  // unknown states are off...
        {2, 0, {led("Led: 4\r\nState: Off\r\n")}},  // ...but stored as asked
        {0, 0, {led("Led: 2\r\nState: Off\r\n")}},
        // Slots outside 0..5 name no lamp.
        {6, 1, {}},
        {-1, 1, {}},
        {1000, 3, {}},
    };
    for (const row& r : rows) {
        gui().set_led(r.slot, r.state);
        // An empty list is a real expectation here: the call must send nothing, neither for an
        // unchanged lamp nor for a slot out of range.
        EXPECT_EQ(requests_without_cseq(), r.expected) << r.slot << " " << r.state;
    }
    // Reading takes the requests out, so a second read finds none. That is what lets each row see
    // only its own.
    EXPECT_EQ(requests_without_cseq().size(), 0u);
}

TEST_F(GuiRequests, ContrastIsClamped) {
    // Pairs of the value asked for and the value sent. 18, 22 and 26 pass as they are, while 17,
    // 27 and -5 all become 19: a value out of range gets a fixed one, not the nearest limit.
    const int rows[][2] = {{17, 19}, {18, 18}, {22, 22}, {26, 26}, {27, 19}, {-5, 19}};
    for (const auto& r : rows) {
        gui().set_contrast(r[0]);
        EXPECT_EQ(requests_without_cseq(),
                  std::vector<std::string>{value("DISPLAY CONTRAST", std::to_string(r[1]))})
            << r[0];
    }
}

TEST_F(GuiRequests, DestinationsBringTheirVolumeSourceAndGain) {
    set(setting_id::vol_speaker, "9");
    set(setting_id::vol_handset, "12");
    set(setting_id::vol_headset, "10");
    set(setting_id::vol_handset_mic, "2");
    set(setting_id::vol_headset_mic, "3");
    // The settings above differ, so the numbers show which one was used: volume 12 and gain 2
    // belong to the handset, 10 and 3 to the headset. EXTERNAL shares the headset's volume and
    // gain but names no source. NONE sends no volume, and an unknown word only the destination.
    struct row {
        const char* word;
        std::vector<std::string> expected;
    } rows[] = {
        {"SPEAKER",
         {value("SPEAKER DESTINATION", "SPEAKER"), value("SPEAKER VOLUME", "9"), value("MIC GAIN", "2")}},
        {"RINGER", {value("SPEAKER DESTINATION", "RINGER"), value("SPEAKER VOLUME", "9"), value("MIC GAIN", "2")}},
        {"HANDSET",
         {value("SPEAKER DESTINATION", "HANDSET"), value("SPEAKER VOLUME", "12"), value("MIC SOURCE", "HANDSET"),
          value("MIC GAIN", "2")}},
        {"HEADSET",
         {value("SPEAKER DESTINATION", "HEADSET"), value("SPEAKER VOLUME", "10"), value("MIC SOURCE", "HEADSET"),
          value("MIC GAIN", "3")}},
        {"EXTERNAL",
         {value("SPEAKER DESTINATION", "EXTERNAL"), value("SPEAKER VOLUME", "10"), value("MIC GAIN", "3")}},
        {"NONE", {value("SPEAKER DESTINATION", "NONE"), value("MIC SOURCE", "NONE"), value("MIC GAIN", "0")}},
        {"OTHER", {value("SPEAKER DESTINATION", "OTHER")}},
    };
    for (const row& r : rows) {
        gui().set_speaker_destination(str(r.word), 0);
        EXPECT_EQ(requests_without_cseq(), r.expected) << r.word;
    }
    // The headset device: six requests, source and gain twice; muted, every
    // gain is 0.
    set(setting_id::mute, "on");
    // Muting replaces the headset's gain of 3 with 0 in both gain requests. The speaker volume
    // stays at 10, since mute concerns the microphone only.
    gui().select_audio_device(0);
    EXPECT_EQ(requests_without_cseq(),
              (std::vector<std::string>{value("SPEAKER DESTINATION", "HEADSET"), value("SPEAKER VOLUME", "10"),
                                        value("MIC SOURCE", "HEADSET"), value("MIC GAIN", "0"),
                                        value("MIC SOURCE", "HEADSET"), value("MIC GAIN", "0")}));
}

TEST_F(GuiRequests, LiftingTheHandsetRoutesTheDialToneToTheHandset) {
    set(setting_id::tone_scheme, "GER");
    // The fixture leaves the phone in the settings screen, so it goes back to idle before the
    // handset is lifted.
    gui().set_mode(mode_idle);
    sent();
    key("OFFHOOK");
    const std::vector<std::string> r = requests_without_cseq();
    // The dial screen's draw: display, then route, mixer and program (the
    // function-key lamps follow).
    size_t n = r.size();
    while (n > 0 && r[n - 1].rfind("SPEAKER SYNTH", 0) != 0) n--;
    // n is now one past the last tone program, so the six requests up to it are r[n - 6] to r[n -
    // 1]. With fewer, the unsigned index would wrap round, hence an assertion that ends the test.
    ASSERT_GE(n, 6u);
    // The route must be in place before the mixer and the tone program, or the tone would start on
    // the old destination.
    EXPECT_EQ(r[n - 6], value("SPEAKER DESTINATION", "HANDSET"));
    EXPECT_EQ(r[n - 5], value("SPEAKER VOLUME", "12"));
    EXPECT_EQ(r[n - 4], value("MIC SOURCE", "HANDSET"));
    EXPECT_EQ(r[n - 3], value("MIC GAIN", "2"));
    EXPECT_EQ(r[n - 2], value("SPEAKER MIXER", "SYNTH"));
    // The length of 14 counts the line with its newline: "PLAY 0 40 425" has 13 characters.
    EXPECT_EQ(r[n - 1], "SPEAKER SYNTH LPCP/1.1\r\nContent-Length: 14\r\n\r\nPLAY 0 40 425\n");
}

}  // namespace
