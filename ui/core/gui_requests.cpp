// The requests through which the user interface sets the daemon's lamps,
// audio routes, volumes, microphone and display contrast. No answer is
// awaited; an unchanged lamp costs no request.
#include "app/lpcp_request.h"
#include "app/phone.h"
#include "ui/core/gui_object.h"

namespace {

// The daemon's LED number of each slot: slot 0 is the message lamp, slots 1
// to 5 the function keys.
const int led_numbers[gui_object::led_count] = {2, 3, 4, 5, 6, 1};

// What follows the LED number in the body, by state.
const char* led_state_text(int state) {
    switch (state) {
    case 1:
        return "\r\nState: On\r\n";
    case 2:
        return "\r\nFreq: 1000\r\nState: Blink\r\n";
    case 3:
        return "\r\nFreq: 500\r\nState: Blink\r\n";
    case 4:
        return "\r\nFreq: 2000\r\nState: Blink\r\n";
    default:
        return "\r\nState: Off\r\n";
    }
}

void send_value(const char* command, const str& value) { lpcp_request(command).header("Value", value).send(); }

// The follow-up requests of a speaker destination: the volume setting, the
// microphone source and the microphone gain setting of the word.
struct destination_row {
    const char* word;
    int volume;       // setting id, or -1
    const char* source;  // or null
    int gain;         // setting id, or -1
};

const destination_row destinations[] = {
    {"SPEAKER", setting_id::vol_speaker, nullptr, setting_id::vol_handset_mic},
    {"RINGER", setting_id::vol_speaker, nullptr, setting_id::vol_handset_mic},
    {"HANDSET", setting_id::vol_handset, "HANDSET", setting_id::vol_handset_mic},
    {"HEADSET", setting_id::vol_headset, "HEADSET", setting_id::vol_headset_mic},
    {"EXTERNAL", setting_id::vol_headset, nullptr, setting_id::vol_headset_mic},
};

}  // namespace

void gui_object::send_led(const str& body) { lpcp_request("DISPLAY LED").body(body).send(); }

void gui_object::set_led(int slot, int state) {
    // The slot may come from network data (a shared-line event): a slot
    // outside the table names no lamp, and clamping would light another one.
    if (slot < 0 || slot >= led_count) return;
    if (led_state[slot] == state) return;
    led_state[slot] = state;
    send_led(str("Led: ") + str(led_numbers[slot], 0) + str(led_state_text(state)));
}

void gui_object::send_synth(const str& program) { lpcp_request("SPEAKER SYNTH").body(program).send(); }

void gui_object::set_speaker_volume(const str& value) { send_value("SPEAKER VOLUME", value); }

void gui_object::set_speaker_destination(const str& word, int volume) {
    send_value("SPEAKER DESTINATION", word);
    for (const destination_row& row : destinations) {
        if (word != row.word) continue;
        set_speaker_volume(get_setting(row.volume));
        if (row.source) set_mic_source(str(row.source));
        set_mic_gain(get_setting(row.gain));
        return;
    }
    // "NONE" and any other word: the volume argument when there is one; the
    // microphone off only for "NONE".
    if (volume > 0) set_speaker_volume(str(volume, 0));
    if (word == "NONE") {
        set_mic_source(str("NONE"));
        set_mic_gain(str("0"));
    }
}

void gui_object::set_speaker_mixer(const str& value) { send_value("SPEAKER MIXER", value); }

void gui_object::set_mic_gain(const str& value) { send_value("MIC GAIN", mic_muted ? str("0") : value); }

void gui_object::set_mic_source(const str& value) { send_value("MIC SOURCE", value); }

void gui_object::set_contrast(int value) {
    const int sent = (value >= 18 && value <= 26) ? value : 19;
    lpcp_request("DISPLAY CONTRAST").header("Value", sent).send();
}

void gui_object::select_audio_device(int device) {
    if (device == 0) {
        set_speaker_destination(str("HEADSET"), 0);
        set_mic_source(str("HEADSET"));
        set_mic_gain(get_setting(setting_id::vol_headset_mic));
    } else if (device == 1) {
        set_speaker_destination(str("EXTERNAL"), 0);
    } else {
        set_speaker_destination(str("HANDSET"), 0);
    }
}

void gui_object::rtp_reset() {
    lpcp_request("RTP RESET").header("Channel", str("RTP")).header("Port", str()).send();
}
