// SPEAKER and MIC: the application chooses the audio path, the volume, the
// DTMF modes, what feeds media channel 0, the synthesizer's program and the
// microphone.
#include "foundation/timeout.h"
#include "foundation/utils.h"
#include "lid/core/lpcp.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/audio_paths.h"
#include "lid/media/dtmf.h"
#include "lid/media/synthesizer.h"

namespace {

const str ok("200 Ok");
const str bad_request("500 Bad Request");
const str not_found("404 Not Found");

// How long the synthesizer plays before RTP takes over after MIXER
// SYNTH-RTP (a knock tone), in milliseconds.
constexpr int knock_duration = 100;

// At file scope because it must still run after the command that started it has returned.
timeout mixer_timer;

void synth_rtp_callback(void*, void*) { inca_mode[0] = 2; }

// The audio mode of a DESTINATION value; -1 for none.
int destination_mode(const str& value) {
    // A pair matches in either order, and pairs are tried first: the single words look only at the
    // first word, so "HANDSET SPEAKER" would otherwise end as plain HANDSET.
    const str a = value.get_field(0, str::lws);
    const str b = value.get_field(1, str::lws);
    const auto pair = [&](const char* x, const char* y) { return (a == x && b == y) || (a == y && b == x); };
    if (pair("HANDSET", "SPEAKER")) return audio_handset_speaker;
    if (pair("HEADSET", "SPEAKER")) return audio_headset_speaker;
    static const struct {
        const char* word;
        int mode;
    } single[] = {{"SPEAKER", audio_speaker}, {"RINGER", audio_ringer}, {"EXTERNAL", audio_headset},
                  {"HANDSET", audio_handset}, {"HEADSET", audio_headset}, {"NON", audio_none},
                  {"NONE", audio_none}};
    // A second word that forms no pair is ignored: "RINGER HANDSET" gives audio_ringer.
    for (const auto& s : single)
        if (a == s.word) return s.mode;
    return -1;
}

}  // namespace

int LPCP::GetRTP(const str& value) {
    // Only the last character counts: "RTP1" gives 1, "RTP12" gives 2. Empty text, or text that
    // ends in no digit, gives 0, so a request without a channel means channel 0.
    if (value.is_empty()) return 0;
    const char last = value[value.length() - 1];
    return (last >= '0' && last <= '9') ? last - '0' : 0;
}

// Every path through the subcommands sends exactly one reply; a branch that replies early must
// return before the common reply at its end.
void LPCP::lpcp_speaker_command(const str& request) {
    const str sub = request.get_field(1, ' ');
    const str value = lpcp_header(request, "Value");
    if (sub == "DESTINATION") {
        const int mode = destination_mode(value);
        if (mode < 0) {
            SendResponse(request, bad_request);
            return;
        }
        inca_set_audio_mode(mode);
        SendResponse(request, ok);
    } else if (sub == "VOLUME") {
        inca_set_vol(value.value());
        SendResponse(request, ok);
    } else if (sub == "DTMF") {
        const unsigned channel = static_cast<unsigned>(GetRTP(lpcp_header(request, "Channel")));
        // GetRTP can return up to 9, and this check keeps the index into dtmf_payload at 0 or 1.
        // Other channels change nothing, yet are still answered with 200.
        if (channel < 2) {
            if (!value.is_empty() && value == "off") inca_dtmf_off();
            const str payload = lpcp_header(request, "Payload");
            // The channel selects only the payload entry; the off, in-band and out-of-band calls
            // take no channel.
            if (!payload.is_empty()) dtmf_payload[channel] = payload.value();
            const str inband = lpcp_header(request, "In-Band");
            // A missing header leaves the mode as it is, while a present one with a value other
            // than ON switches it off. Out-Of-Band works the same way.
            if (!inband.is_empty()) inca_set_inband_dtmf(inband == "ON");
            const str outband = lpcp_header(request, "Out-Of-Band");
            if (!outband.is_empty()) inca_set_outband_dtmf(outband == "ON");
        }
        SendResponse(request, ok);
    } else if (sub == "MIXER") {
        if (value == "RTP") {
            inca_set_channels(1);
            inca_mode[0] = 2;
        } else if (value == "SYNTH" || value == "RTP-SYNTH") {
            inca_set_channels(1);
            inca_mode[0] = 1;
        } else if (value == "OFF") {
            inca_set_channels(0);
            inca_mode[0] = 0;
        } else if (value == "SYNTH-RTP") {
            inca_set_channels(1);
            inca_mode[0] = 1;
            // The reply does not wait for the timer: channel 0 is in mode 1 when it goes out, and
            // the callback sets mode 2 about 100 ms later.
            mixer_timer.callback(knock_duration, synth_rtp_callback, nullptr, nullptr);
        } else {
            SendResponse(request, bad_request);
            return;
        }
        SendResponse(request, ok);
    } else if (sub == "SYNTH") {
        // The program is taken from the request's body; the Value header plays no part here.
        const bool loaded = load_synth_program(utils::get_body_daemon(request)) == synth_line_result::ok;
        SendResponse(request, loaded ? ok : bad_request);
    } else {
        SendResponse(request, bad_request);
    }
}

void LPCP::lpcp_mic_command(const str& request) {
    const str sub = request.get_field(1, ' ');
    const str value = lpcp_header(request, "Value");
    if (sub == "SOURCE") {
        // This is the same audio mode that SPEAKER DESTINATION sets, so a later request of either
        // kind replaces the earlier choice.
        if (value == "HANDSET") inca_set_audio_mode(audio_handset);
        else if (value == "HEADSET") inca_set_audio_mode(audio_headset);
        else if (value == "NONE") inca_set_audio_mode(audio_none);
        else {
            // An unknown source is answered with 404, unlike an unknown DESTINATION, which gets
            // 500.
            SendResponse(request, not_found);
            return;
        }
        SendResponse(request, ok);
    } else if (sub == "GAIN") {
        inca_set_mic_vol(value.value());
        SendResponse(request, ok);
    } else {
        SendResponse(request, bad_request);
    }
}
