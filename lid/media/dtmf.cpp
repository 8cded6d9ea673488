/*
 * Turns key presses into tones and RTP event packets, and plays a tone for events received.
 * inca_ob_dtmf records a press or release in dtmf, and dtmf_send_event, called once per packet,
 * reads that state and clears it after the final packet. Received events start the tone at once
 * and leave its end to dtmf_timer.
 */
#include "lid/media/dtmf.h"

#include "foundation/timeout.h"
#include "lid/media/audio_paths.h"
#include "lid/media/dsp.h"
#include "lid/media/rtp_send.h"

dtmf_state dtmf;

namespace {

timeout dtmf_timer;

// How long a received event's tone lasts after its last packet.
constexpr int received_tone_ms = 30;
// Timestamp units an event packet adds to the duration.
constexpr unsigned event_step = 160;
constexpr char volume = 10;
constexpr char end_bit = static_cast<char>(0x80);

bool is_dtmf_key(char k) { return (k >= '0' && k <= '9') || k == '#' || k == '*'; }

// While a key is down the microphone is taken off the coder (gain 0, the
// headset input); on release the path's own gain and input return.
void front_end_for_key(bool down) {
    const dsp_audio_state& s = dsp_state;
    // dsp_state itself is not changed, so the release can still read the path's own gain and input
    // from it.
    set_afeacr(true, false, false, s.handset_on, s.headset_on, s.loudspeaker_on, down ? 0 : s.mic_gain,
               down ? 1 : s.mic_input);
}

}  // namespace

void inca_set_inband_dtmf(bool on) { dtmf.inband = on ? 1 : 0; }
void inca_set_outband_dtmf(bool on) { dtmf.outband = on ? 1 : 0; }

void inca_set_dtmf(bool on, int code) { set_dtmf_gen(on, code); }

// Has the timer's callback signature; both arguments are unused.
void dtmf_off_callback(void*, void*) { inca_set_dtmf(false, '1'); }

void inca_dtmf_off() {
    dtmf.inband = 0;
    dtmf.outband = 0;
    dtmf_off_callback(nullptr, nullptr);
}

// Digits give their own value, '*' 10 and '#' 11. Any other character gives 0, as '0' does, so
// callers filter with is_dtmf_key first.
int dtmf_event_code(char key) {
    if (key == '#') return 11;
    if (key == '*') return 10;
    if (key >= '1' && key <= '9') return key - '0';
    return 0;
}

// Handles a key going down or up; the top bit of key is masked off for the lookup. A release of
// '!' matches no DTMF key and instead clears the whole event state and both switches.
void inca_ob_dtmf(bool on, char key) {
    const char k = static_cast<char>(key & 127);
    const bool reset = !on && key == '!';
    if (dtmf.outband && is_dtmf_key(k)) {
        if (on) {
            dtmf.event_active = 1;
            dtmf.end_pending = 0;
        } else {
            // The event stays active here, because dtmf_send_event still has to send its end.
            dtmf.end_pending = 1;
        }
        dtmf.event_key = key;
        front_end_for_key(on);
        inca_set_dtmf(on, dtmf_event_code(k));
    }
    if (dtmf.inband && is_dtmf_key(k)) {
        front_end_for_key(on);
        inca_set_dtmf(on, dtmf_event_code(k));
    }
    if (reset) {
        dtmf.inband = 0;
        dtmf.outband = 0;
        dtmf.event_active = 0;
        dtmf.end_pending = 0;
        dtmf.event_key = '1';
        dtmf.event_duration = 0;
    }
}

void dtmf_send_event(int channel, udp& socket, const str& header) {
    const bool ending = dtmf.end_pending != 0;
    if (ending && dtmf.event_duration == 0) {
        // The key went up before the first event packet: nothing is sent.
        dtmf.event_active = 0;
        dtmf.end_pending = 0;
        return;
    }
    // The duration grows before sending, so the first packet carries 160. The third carries 480,
    // sent as bytes 0x01 and 0xE0.
    dtmf.event_duration += event_step;
    str packet = header;
    packet += static_cast<char>(dtmf_event_code(static_cast<char>(dtmf.event_key & 127)));
    packet += ending ? static_cast<char>(end_bit | volume) : volume;
    packet += static_cast<char>((dtmf.event_duration >> 8) & 0xFF);
    packet += static_cast<char>(dtmf.event_duration & 0xFF);
    // With the send below, the final packet goes out three times, so that the end survives a lost
    // packet. Its flag byte is 0x8A.
    if (ending) {
        rtp_send_packet(channel, socket, packet);
        rtp_send_packet(channel, socket, packet);
        dtmf.event_duration = 0;
        dtmf.event_active = 0;
        dtmf.end_pending = 0;
    }
    rtp_send_packet(channel, socket, packet);
}

void dtmf_receive_event(const unsigned char* payload, int length) {
    // Four bytes are read: code, flags, and the duration with its high byte first. The flags are
    // not looked at; the timer ends the tone.
    if (length < 4) return;
    const int duration = payload[2] << 8 | payload[3];
    if (duration == 0) return;
    inca_set_dtmf(true, payload[0]);
    dtmf_timer.callback(received_tone_ms, dtmf_off_callback, nullptr, nullptr);
}
