// The connected call (mode 10): the party and the running duration, a
// waiting caller or the soft keys, and the sound of the call; its keys hold,
// transfer, join calls, move the audio, mute the microphone, start a
// client-matter code and send the remote key map's keys.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "ui/core/gui_object.h"

namespace {

// Redraws once a second while a call in state 0 or 2 is shown. enter_connected starts the tick and
// the hold reminder, tick_connected restarts itself, and leave_connected stops both. Drawing works
// out the duration afresh from the call's start time, so a late tick does not make it drift. The
// keys work on the shared call list by state (0 connected, 1 held, 3 waiting), and most actions
// that end or hold a call finish with update_mode(0). Key handlers return 1 for a redraw.
constexpr int tick_ms = 1000;
constexpr int hold_reminder_ms = 30000;
// Counted in ticks of tick_ms, so presence is published about once a minute during a call.
constexpr int presence_ticks = 60;

const str blanks24(' ', 24);

// " m:ss" below an hour, " h:mm" from then on.
str duration_text(int seconds) {
    // The clock may be set back during a call, which would make the duration negative.
    if (seconds < 0) seconds = 0;
    // 75 seconds give " 1:15" and 3599 give " 59:59"; from 3600 on the text starts again at "
    // 1:00".
    if (seconds < 3600) return str(" ") + str(seconds / 60, 0) + str(":") + str(seconds % 60, 2);
    return str(" ") + str(seconds / 3600, 0) + str(":") + str(seconds / 60 % 60, 2);
}

}  // namespace

void gui_object::draw_connected() {
    const list_gui_call::iterator call = find_call2(0, 2);
    if (call == calls.end()) return;
    const clock_time now = clock_now();
    // The microsecond part may be negative and then borrows from the seconds: from 10.9 s to 12.1
    // s is 2000 - 800 = 1200 ms, shown as 1 second.
    const long long ms = 1000LL * (now.seconds - call->start_sec) + (now.microseconds - call->start_usec) / 1000;
    str t = duration_text(static_cast<int>(ms / 1000));
    // Runs before the billing text is put in front of t, so the call record is given the bare
    // duration.
    find_call_record(call->remote, call->local_uri, call->start_sec, t);

    const str prefix = call->state == 2 ? translate_display(256, language) : str();
    if (!call->billing.is_empty()) t = call->billing + str(" ") + t;
    const list_gui_call::iterator waiting = find_call(3);
    const str line2 = waiting != calls.end() ? party_text(waiting->remote) : str();

    // Columns left for the name: with " 1:15" and no prefix, 24 - 5 = 19.
    const int room = 24 - t.length() - prefix.length();
    const str name = party_text(call->remote);
    str shown = name;
    if (name.length() > room) {
        // A name that is too long is rotated at each draw, so the one-second tick makes it scroll.
        // A text shorter than the room cannot belong to this name, so rotation starts again from
        // the full name.
        if (connected_text.is_empty() || connected_text.length() < room)
            connected_text = name;
        else
            rotate_text(connected_text);
        shown = connected_text;
    }
    // The duration keeps its place at the right edge, and the name is padded or cut to what
    // remains. A long billing text can make t wider than 24, hence the limit to 0 below.
    const int width = 24 - t.length();
    const str line1 = (prefix + shown + blanks24).substr(0, width < 0 ? 0 : width) + t;

    const int k1 = call->state != 2 ? 18 : 0;
    const int k2 = mic_muted ? 78 : 77;
    int k3;
    // The conference keys need two calls, connected or held, which is the same count key_connected
    // checks before it switches the conference.
    if (count_calls(0) + count_calls(1) < 2)
        k3 = is_true(get_setting(setting_id::cmc_feature)) ? 106 : 2;
    else
        k3 = conference ? 34 : 33;
    show_screen(line1, k1, k2, k3, line2);
    synthesizer(call_sound(call), handsfree, headset_present, audio_path);
}

int gui_object::call_sound(list_gui_call::iterator call) {
    // The order sets the priority: the call's own tone kind, then the user's stream in state 2,
    // then the call-waiting sound, then 3.
    if (call->tone_kind == 1) return 2;
    if (call->tone_kind == 3) return 7;
    if (call->tone_kind == 2) return 8;
    const str stream = get_indexed_setting(setting_id::user_stream, call->identity + 1);
    if (call->state == 2 && !stream.is_empty()) {
        // Result 16 goes together with stream_url, so the address is set here before
        // draw_connected passes the result to the synthesizer.
        stream_url = stream;
        return 16;
    }
    if (find_call(3) != calls.end() && get_setting(setting_id::call_waiting) == "on") return 9;
    return 3;
}

void gui_object::tick_connected() {
    draw();
    tick_timer.call<gui_object, &gui_object::tick_connected>(tick_ms, this);
    if (++connected_tick >= presence_ticks) {
        connected_tick = 0;
        publish_presence();
    }
}

void gui_object::enter_connected() {
    connected_tick = 0;
    const list_gui_call::iterator connected = find_call(0);
    // The awaited callee has been reached, so waiting for it is pointless. Only the user part of
    // the addresses is compared.
    if (connected != calls.end() && !completion_subscription.is_empty() &&
        address_user(connected->remote) == address_user(completion_uri))
        unsubscribe_call_completion();
    const list_gui_call::iterator current = find_call2(0, 2);
    // The trailing blank separates the end of the name from its beginning when a long name is
    // rotated.
    if (current != calls.end()) connected_text = party_text(current->remote) + str(" ");
    tick_timer.call<gui_object, &gui_object::tick_connected>(tick_ms, this);
    hold_reminder_timer.call<gui_object, &gui_object::hold_reminder>(hold_reminder_ms, this);
}

void gui_object::leave_connected() {
    // Without this the tick would go on restarting itself and drawing after the mode is left.
    tick_timer.clear();
    hold_reminder_timer.clear();
}

// ---- keys ---------------------------------------------------------------------------

int gui_object::connected_cancel() {
    // With a caller waiting, the key rejects that caller and leaves the connected call alone.
    if (find_call(3) != calls.end()) {
        reject_incoming();
        return 1;
    }
    // The F_CONF_OFF branch clears conference before it calls back into this method, so the two do
    // not recurse without end.
    if (conference) key_connected(str("F_CONF_OFF"));
    const list_gui_call::iterator call = find_call2(0, 2);
    if (call != calls.end()) {
        // With a billing text or the charge display not "off", this one call is hung up and set to
        // state 5 instead of going through hangup_states.
        if (!call->billing.is_empty() || get_setting(setting_id::aoc_amount_display) != "off") {
            hangup(call);
            call->state = 5;
        } else {
            hangup_states(0, 2);
        }
    }
    update_mode(0);
    return 0;
}

int gui_object::connected_onhook() {
    if (handsfree || audio_path == 0 || audio_path == 1) return 0;
    // The call goes on over the loudspeaker when a conference is running or the conf_hangup
    // setting is not true.
    if (conference || !is_true(get_setting(setting_id::conf_hangup))) {
        audio_path = 0;
        handsfree = 1;
        return 1;
    }
    const list_gui_call::iterator call = find_call2(0, 2);
    if (call == calls.end()) return 0;
    if (count_calls(1) == 1 && is_true(get_setting(setting_id::transfer_on_hangup))) {
        transfer(find_call(1), call);
        update_mode(0);
        return 0;
    }
    // Ends just the current call. Going on to connected_cancel would reject the waiting caller
    // instead.
    if (find_call(3) != calls.end()) {
        hangup(call);
        call->state = 5;
        update_mode(0);
        return 0;
    }
    return connected_cancel();
}

int gui_object::key_connected(const str& key) {
    if (key == "CANCEL" || key == "F_CANCEL") return connected_cancel();
    if (key == "CLEAR" || key == "REDIAL") return 0;
    if (key == "ENTER") {
        if (find_call(3) != calls.end()) answer_waiting_call();
        return 0;
    }
    if (key == "OFFHOOK") {
        audio_path = 2;
        handsfree = 0;
        return 1;
    }
    if (key == "ONHOOK") return connected_onhook();
    if (key == "RIGHT" || key == "LEFT" || key == "F_VOLUME") {
        return_mode = mode;
        volume_item = volume_item_for_path();
        set_mode(mode_volume);
        return 0;
    }
    if (key == "MENU") {
        return_mode = mode_connected;
        set_mode(mode_menu);
        return 0;
    }
    // BREAK transfers unless the break_key setting is true; in that case it falls through to the
    // cancel further down.
    if (key == "F_TRANSFER" || (key == "BREAK" && !is_true(get_setting(setting_id::break_key)))) {
        const list_gui_call::iterator connected = find_call(0);
        if (connected == calls.end()) return 0;
        // With exactly one held call and call_join_xfer set, the two parties are joined at once.
        // Otherwise the connected call is held and marked, and the transfer screen follows.
        if (count_calls(1) == 1 && is_true(get_setting(setting_id::call_join_xfer))) {
            transfer(find_call(1), connected);
            update_mode(0);
            return 0;
        }
        stack_command("HOLD", str(connected->call_id, 0), music_on_hold(*connected));
        connected->held_for_transfer = 1;
        set_mode(mode_transfer);
        return 0;
    }
    if (key == "BREAK") return connected_cancel();
    if (key == "RECALL" || key == "F_FLASH" || key == "F_R") {
        if (conference) return 0;
        // A call in state 2 goes before a connected one.
        list_gui_call::iterator call = find_call(2);
        if (call == calls.end()) call = find_call(0);
        if (call != calls.end()) hold(call);
        update_mode(0);
        return 0;
    }
    if (key == "F_CONF_ON" || key == "F_CONF_OFF") {
        if (count_calls(0) + count_calls(1) < 2 || find_call(2) != calls.end()) return 0;
        // Both keys toggle, so the current state decides and not the key's name.
        conference = !conference;
        if (conference) {
            for (auto c = calls.begin(); c != calls.end(); ++c)
                if (c->state == 1) conference_call(c);
        } else {
            // The count is taken before the loop because the list can change while calls are being
            // ended.
            const int n = static_cast<int>(calls.size());
            for (int i = 0; i < n; i++) connected_cancel();
        }
        return 1;
    }
    if (key == "SPEAKER" || key == "F_SPKR_ON" || key == "F_SPKR_OFF") {
        rotate_audio_path();
        return 1;
    }
    if (key == "F_AUDIO_RJ" || key == "F_AUDIO_PC" || key == "F_AUDIO_HAND") {
        if (handsfree) return 0;
        next_headset_device();
        return 1;
    }
    settings_store* s = current_settings();
    if (key == "F_MUTE" || key == "F_UNMUTE") {
        if (s) s->set_bool(setting_id::mute, key == "F_MUTE", false);
        mic_muted = key == "F_MUTE";
        return 1;
    }
    if (key == "F_CMC") {
        // Sends CMC_START before the code is typed; the edit fields are filled before set_mode
        // opens the editor.
        cmc_dtmf(true);
        edit_text = str();
        edit_title = translate_display(105, language);
        edit_setting = str("cmc_code");
        edit_return_mode = mode;
        cursor = 0;
        edit_kind = 0;
        set_mode(mode_edit);
        return 0;
    }
    if (key == "FUNCTION") {
        return_mode = mode_connected;
        menu_page = 0;
        redirect_time_pending = 0;
        set_mode(mode_menu);
        return 0;
    }
    if (key == "F_REMOTE_F1" || key == "F_REMOTE_F2" || key == "F_REMOTE_F3") {
        const list_gui_call::iterator connected = find_call(0);
        if (connected == calls.end()) return 0;
        // The digit is character 10 of the key name, so "F_REMOTE_F2" gives slot 1.
        const int slot = key.at(10) - '1';
        stack_command("REMOTE_KEYMAP", str(connected->call_id, 0), remote_softkey_urls[slot]);
        return 1;
    }
    if (is_fkey(key)) {
        if (conference || find_call(2) != calls.end()) return 0;
        return fkey_pressed(key);
    }
    return 0;
}

void gui_object::next_headset_device() {
    settings_store* s = current_settings();
    if (!s) return;
    const str device = get_setting(setting_id::headset_device);
    // The known devices go round: headset_rj, external, none, headset_rj. Any other value leaves
    // the setting unchanged and just toggles headset_present.
    if (device == "headset_rj") {
        s->set(setting_id::headset_device, str("external"), false);
        synth_device = 1;
    } else if (device == "external") {
        s->set(setting_id::headset_device, str("none"), false);
        headset_present = 0;
        synth_device = 2;
    } else if (device == "none") {
        s->set(setting_id::headset_device, str("headset_rj"), false);
        headset_present = 1;
        synth_device = 0;
    } else {
        headset_present = !headset_present;
        synth_device = headset_present ? 0 : 2;
    }
}

void gui_object::hold_connected_calls() {
    for (auto c = calls.begin(); c != calls.end(); ++c)
        if (c->state == 0) hold(c);
    update_mode(0);
}

void gui_object::cmc_dtmf(bool start) {
    // The CMC commands belong to a connected call; without one nothing is sent.
    const list_gui_call::iterator call = find_call(0);
    if (call == calls.end()) return;
    stack_command("CMC", str(start ? "CMC_START" : "CMC_END"), str(call->call_id, 0));
}

void gui_object::cmc_code(const str& text) {
    const list_gui_call::iterator call = find_call(0);
    if (call == calls.end()) return;
    stack_command("CMC", str("CMC_CODE"), str(call->call_id, 0), text);
}
