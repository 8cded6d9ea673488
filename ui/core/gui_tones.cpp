// The tone synthesizer: each screen says which sound belongs to what it
// shows, and this picks the audio device, sends the route, the mixer and
// the program, and sends nothing when that sound already plays there. The
// silence a screen asks for never switches the audio off under a call.
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

namespace {

// Turns a sound number into a route, a mixer setting and a program for the audio daemon. A request
// enters at synthesizer, which lets silence_kind replace a plain silence by what the calls need,
// settles the device, and leaves if the remembered synth_ fields show no change. Past that test it
// stores the new state, drops a pending dial tone or a stream that no longer belongs, and sends
// the route before the program. The timer methods at the end call synthesizer again or, for the
// dial tone, send the program directly.
const char silence[] = "PLAY 0 0 0\n";
const char knock[] = "PLAY 200 25 300\nPLAY 200 0 0\nLOOP 2 2 0\n";
const char call_waiting[] = "PLAY 100 20 400\nPLAY 100 0 0\nLOOP 2 2 0\nPLAY 6000 0 0\nLOOP 4 2 2\n";
const char release[] = "PLAY 225 40 400\nPLAY 125 0 0\nLOOP 2 3 0\nPLAY 600 0 0\nLOOP 4 2 2\n";
const char message_beep[] = "PLAY 200 20 528\nPLAY 100 0 0\nLOOP 2 3 0\n";
const char repeated_notice[] =
    "PLAY 100 20 400\nPLAY 100 0 0\nLOOP 2 2 0\nPLAY 600 0 0\nLOOP 4 2 2\nLOOP 1 0 0\n";
const char answer_notice[] = "PLAY 200 20 528\nPLAY 100 0 0\n";
const char melody[] =
    "DING 300 60 294 30 220\nDING 300 40 400\nDING 300 38 294 30 196\nDING 300 36 440\nDING 300 34 294 30 175\n"
    "DING 300 32 440\nDING 300 30 294 30 165\nDING 300 28 440\nDING 300 42 262 30 196\nDING 300 24 392\n"
    "DING 300 22 262 30 175\nDING 300 20 392\nDING 300 18 262 30 165\nDING 300 16 392\nDING 300 14 262 30 147\n"
    "DING 300 12 392\nDING 300 15 294 30 220\nDING 300 8 440\nDING 300 6 294 30 196\nDING 300 4 440\n"
    "DING 300 2 294 30 175\n";

constexpr int stutter_ms = 2000;
constexpr int mwi_reminder_ms = 600000;
constexpr int hold_reminder_ms = 30000;

}  // namespace

// The order of the tests is the priority: a call found by find_call2 decides by its own sound,
// then one found by find_call(3) keeps whatever plays now, then one found by find_call(1) gets
// silence with the device still routed. Only when none is found does 0 come back, which routes to
// NONE.
int gui_object::silence_kind() {
    const list_gui_call::iterator talking = find_call2(0, 2);
    if (talking != calls.end()) return call_sound(talking);
    if (find_call(3) != calls.end()) return sound_kept;
    if (find_call(1) != calls.end()) return quiet_on_device;
    return 0;
}

void gui_object::synthesizer(int kind, int speaker, int headset, int path) {
    // The silence of a screen is decided here for every screen: the audio
    // goes off only when no call needs it, since switching it off also
    // closes the daemon's media channel under a call. What plays beside the
    // calls plays on the device of the calls.
    if (kind == 0) {
        // From here kind is the resolved sound, so the test for a repeat compares what really
        // plays and not the 0 that was asked for.
        kind = silence_kind();
        if (kind == sound_kept) return;
        if (kind != 0) {
            speaker = handsfree;
            headset = headset_present;
            path = audio_path;
        }
    }
    // Paths 0, 1 and 2 override the caller's flags; another value, such as the 3 passed by the
    // call-list screen, leaves speaker and headset as given.
    if (path == 0) {
        speaker = 1;
        headset = 0;
    } else if (path == 1) {
        speaker = 0;
        headset = 1;
    } else if (path == 2) {
        speaker = 0;
        headset = 0;
    }
    // The setting matters only with the headset flag set: "external" gives device 1, and
    // "headset_rj" or an unknown value gives 0. Without the flag the device is 2.
    const str device = get_setting(setting_id::headset_device);
    if (headset && device == "headset_rj")
        synth_device = 0;
    else if (headset && device == "external")
        synth_device = 1;
    else if (!headset)
        synth_device = 2;
    else
        synth_device = 0;

    // Screens ask again at each drawing, and restarting the program each time would break up a
    // tone. A changed route or mute state still gets through, and after kind 5 even an identical
    // request is sent again.
    if (synth_kind != 5 && kind == synth_kind && speaker == synth_speaker && headset == synth_headset &&
        synth_device == synth_device_shown && mic_muted == synth_mic_muted)
        return;
    synth_kind = kind;
    synth_speaker = speaker;
    synth_headset = headset;
    synth_device_shown = synth_device;
    synth_mic_muted = mic_muted;
    // A dial tone waiting to follow the stutter tone must not replace the
    // tone that follows it.
    stutter_timer.clear();
    // The address is cleared even without a phone object, because hold_reminder reads an empty one
    // as "no stream is playing".
    if (kind != 16 && !playing_stream_url.is_empty()) {
        phone* p = current_phone_or_null();
        if (p) p->web_client.stop_stream();
        playing_stream_url = str();
    }
    // An unknown kind ends here with its state already stored and the stream stopped, but with
    // nothing sent. It also ensures that the default case below can only be 16.
    if (kind != quiet_on_device && (kind < 0 || kind >= 17)) return;

    const bool no_speaker = is_true(get_setting(setting_id::disable_speaker));
    auto device_route = [&] {
        if (speaker)
            set_speaker_destination(str("SPEAKER"), 0);
        else
            select_audio_device(synth_device);
    };
    auto ringer_route = [&] {
        if (no_speaker || headset)
            select_audio_device(synth_device);
        else
            set_speaker_destination(str("RINGER"), 0);
    };
    switch (kind) {
    case 0:
        set_speaker_destination(str("NONE"), 0);
        send_synth(str(silence));
        break;
    case quiet_on_device:
        device_route();
        set_speaker_mixer(str("SYNTH"));
        send_synth(str(silence));
        break;
    case 1:
        device_route();
        set_speaker_mixer(str("SYNTH"));
        if (!mwi.empty() && get_setting(setting_id::mwi_dialtone) == "stutter") {
            send_synth(stutter_tone);
            // Only with this setting does the dial tone follow after two seconds. A repeated
            // request for kind 1 returns before the timer is cleared, so redrawing does not lose
            // the follow-up.
            if (is_true(get_setting(setting_id::broadsoft_call_control)))
                stutter_timer.call<gui_object, &gui_object::stutter_expired>(stutter_ms, this);
        } else {
            send_synth(dial_tone);
        }
        break;
    case 2:
        device_route();
        set_speaker_mixer(str("SYNTH"));
        send_synth(ringback_tone);
        break;
    case 3:
        device_route();
        set_speaker_mixer(str("RTP"));
        send_synth(str(silence));
        break;
    case 4:
    case 5:
        // The choice of the ring, with the caller's Alert-Info for kind 4
        // (gui_ringers.cpp).
        ringer_route();
        set_speaker_mixer(str("SYNTH"));
        send_ringer(kind);
        break;
    case 6:
        set_speaker_destination(str("RINGER"), 0);
        set_speaker_mixer(str("SYNTH"));
        send_synth(str(melody));
        break;
    case 7:
    case 8:
        device_route();
        set_speaker_mixer(str("SYNTH"));
        send_synth(busy_tone);
        break;
    case 9:
        device_route();
        set_speaker_mixer(str("SYNTH-RTP"));
        send_synth(str(call_waiting));
        break;
    case 10:
        device_route();
        set_speaker_mixer(str("SYNTH"));
        send_synth(str(release));
        break;
    case 11:
        device_route();
        set_speaker_mixer(str("SYNTH-RTP"));
        send_synth(str(silence));
        break;
    case 12: {
        if (no_speaker)
            select_audio_device(synth_device);
        else
            set_speaker_destination(str("RINGER"), 0);
        // The beep is remembered as silence. A screen asking for 0 on the same route then returns
        // early and does not cut the beep off, and the next 12 from mwi_reminder differs from 0
        // and so is played again.
        synth_kind = 0;
        set_speaker_mixer(str("SYNTH"));
        const str how = get_setting(setting_id::mwi_notification);
        if (how == "beep" || how == "reminder") {
            send_synth(str(message_beep));
            if (how == "reminder") mwi_timer.call<gui_object, &gui_object::mwi_reminder>(mwi_reminder_ms, this);
        } else {
            send_synth(str(silence));
        }
        break;
    }
    case 13:
        device_route();
        // Remembered as 3 for the same reason: a following 3 on this route leaves the knock alone,
        // while the next 13 is not taken for a repeat.
        synth_kind = 3;
        set_speaker_mixer(str("SYNTH-RTP"));
        send_synth(str(knock));
        break;
    case 14:
        if (no_speaker)
            select_audio_device(synth_device);
        else
            set_speaker_destination(str("SPEAKER"), 0);
        set_speaker_mixer(str("SYNTH"));
        send_synth(str(repeated_notice));
        break;
    case 15:
        if (get_setting(setting_id::auto_connect_type) == "auto_connect_type_handsfree")
            set_speaker_destination(str("RINGER"), 0);
        else
            device_route();
        set_speaker_mixer(str("SYNTH-RTP"));
        send_synth(str(answer_notice));
        break;
    default: {  // 16: the stream that the web client feeds into the daemon
        // A change of route or mute state sends kind 16 through here again; the comparison keeps
        // the running stream from being started a second time.
        if (stream_url != playing_stream_url) {
            phone* p = current_phone_or_null();
            if (p) p->web_client.start_stream(stream_url);
            playing_stream_url = stream_url;
        }
        device_route();
        set_speaker_mixer(str("SYNTH"));
        send_synth(str("FIFO\n"));
        break;
    }
    }
}

void gui_object::stutter_expired() { send_synth(dial_tone); }

void gui_object::mwi_reminder() { synthesizer(12, handsfree, headset_present, audio_path); }

void gui_object::hold_reminder() {
    // Any kind but 16 would stop a playing stream, so both requests are left out while one runs.
    // The timer is still set again every 30 seconds until find_call(1) finds no call.
    if (playing_stream_url.is_empty()) synthesizer(3, handsfree, headset_present, audio_path);
    if (find_call(1) == calls.end()) {
        hold_reminder_timer.clear();
        return;
    }
    if (playing_stream_url.is_empty()) synthesizer(13, handsfree, headset_present, audio_path);
    hold_reminder_timer.call<gui_object, &gui_object::hold_reminder>(hold_reminder_ms, this);
}
