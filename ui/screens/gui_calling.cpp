// The outgoing call (mode 7): the party being called with the progress tone,
// and call completion: the subscription to the callee's dialog state and
// the wait for the callee to become free (mode 8).
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

// Handles the calls in states 7 and 8 and the completion_ fields that outlive them. key_calling
// ends the attempt, moves the audio or passes on to the completion wait, where key_completion_wait
// calls back once completion_ready is set, or leaves the subscription running in the background.
// subscribe_call_completion fills the completion_ fields and unsubscribe_call_completion empties
// them, so a uri needed afterwards must be copied first. A key handler returns 1 when the screen
// is to be redrawn. Audio path 0 is the loudspeaker, 1 the headset and 2 the handset.
bool gui_object::headset_usable() const {
    const str device = get_setting(setting_id::headset_device);
    return device == "headset_rj" || device == "external" || headset_present;
}

// An audio path other than 0, 1 or 2 leaves the current volume_item as it is.
int gui_object::volume_item_for_path() const {
    return audio_path == 0 ? 5 : audio_path == 2 ? 3 : audio_path == 1 ? 4 : volume_item;
}

// SPEAKER during a call: headset to loudspeaker, handset to headset,
// loudspeaker back to the handset when it is lifted or to a headset.
void gui_object::rotate_audio_path() {
    // With the handset lifted and a usable headset, repeated presses go 2, 1, 0, 2. Without a
    // headset, path 2 falls through to the last branch and becomes 0; path 0 stays when there is
    // neither a lifted handset nor a headset.
    const bool headset = headset_usable();
    if (audio_path == 1)
        audio_path = 0;
    else if (audio_path == 2 && headset)
        audio_path = 1;
    else if (audio_path == 0 && off_hook)
        audio_path = 2;
    else if (audio_path == 0 && headset)
        audio_path = 1;
    else if (audio_path == 2)
        audio_path = 0;
}

// ---- mode 7: outgoing call ---------------------------------------------------------

int gui_object::key_calling(const str& key) {
    // A subscription already sent to the background survives the cancel, because it no longer
    // belongs to this call.
    const auto cancel = [this] {
        hangup_state(7);
        hangup_state(8);
        if (!completion_subscription.is_empty() && !completion_background) unsubscribe_call_completion();
        update_mode(0);
        return 1;
    };
    if (key == "CANCEL" || key == "F_CANCEL" || key == "CLEAR") return cancel();
    if (key == "ONHOOK") {
        // On the loudspeaker or in handsfree the handset does not carry the call, so putting it
        // down must not end it.
        if (handsfree || audio_path == 0) return 0;
        return cancel();
    }
    if (key == "OFFHOOK") {
        audio_path = 2;
        handsfree = 0;
        return 1;
    }
    if (key == "F_CALL_COMPLETION") {
        hangup_states(7, 8);
        set_mode(mode_completion_wait);
        return 0;
    }
    if (key == "RIGHT" || key == "LEFT" || key == "F_VOLUME") {
        return_mode = mode_calling;
        volume_item = volume_item_for_path();
        set_mode(mode_volume);
        return 0;
    }
    if (key == "RECALL") {
        const int result = cancel();
        // The new attempt is cancelled first, then a single held call is taken back. The count of
        // exactly 1 also guarantees that find_call(1) finds a call, so the iterator needs no check
        // against the end.
        if (count_calls(1) == 1 && !hold_pending) {
            const list_gui_call::iterator held = find_call(1);
            hold_other_calls(held);
            stack_command("TALKAGAIN", str(held->call_id, 0));
            held->state = 0;
        }
        return result;
    }
    if (key == "SPEAKER") {
        rotate_audio_path();
        return 1;
    }
    if (is_fkey(key)) {
        // A second press of the key that is already active ends the attempt.
        if (key == active_fkey) {
            hangup_states(7, 8);
            update_mode(1);
            return 0;
        }
        active_fkey = key;
        return fkey_pressed(key);
    }
    return 0;
}

void gui_object::draw_calling() {
    const list_gui_call::iterator call = find_call2(7, 8);
    if (call == calls.end()) {
        show_screen(str("?"), 0, 0, 2, str());
        synthesizer(0, handsfree, headset_present, audio_path);
        return;
    }
    const str party = party_text(call->remote);
    const str title = (call->state == 7 && dial_fresh) ? str(">") + party : party;
    show_screen(title, 0, completion_offer && !completion_background ? 86 : 0, 2, str());
    // Only state 8 has a progress tone: 2 when it is made locally, otherwise 3. State 7 is silent.
    const int tone = call->state == 8 ? (call->local_tone ? 2 : 3) : 0;
    synthesizer(tone, handsfree, headset_present, audio_path);
}

void gui_object::enter_calling() {
    // The screen has nothing to show without a call in state 7 or 8, so the mode is left at once.
    if (find_call2(7, 8) == calls.end()) update_mode(0);
}

void gui_object::leave_calling() {}

// ---- mode 8: waiting for call completion --------------------------------------------

int gui_object::key_completion_wait(const str& key) {
    const auto call_back = [this, &key] {
        // The copy is needed because unsubscribing clears completion_uri before the number is
        // dialled.
        const str uri = completion_uri;
        unsubscribe_call_completion();
        dial_number(key, uri, outgoing_uri());
    };
    if (key == "CANCEL" || key == "F_CANCEL" || key == "CLEAR") {
        unsubscribe_call_completion();
        update_mode(0);
    } else if (key == "ENTER" || key == "KEY_F_OK") {
        if (completion_ready) {
            call_back();
        } else {
            // The flag keeps the subscription alive after the screen is left: key_calling's cancel
            // then spares it, and draw_calling stops offering the completion key.
            completion_background = 1;
            update_mode(0);
        }
    } else if (key == "OFFHOOK" || key == "SPEAKER") {
        if (completion_ready) call_back();
    } else if (is_dial_key(key) && !completion_ready) {
        completion_background = 1;
        start_new_number(key, -1);
    }
    return 0;
}

void gui_object::draw_completion_wait() {
    const str party = party_text(completion_uri);
    if (!completion_ready) {
        show_screen(translate_display(601, language) + party, 0, 2, 1, str());
        synthesizer(0, handsfree, headset_present, audio_path);
    } else {
        show_screen(translate_display(602, language) + party + str("?"), 0, 2, 1, str());
        synthesizer(14, handsfree, headset_present, audio_path);
    }
}

void gui_object::enter_completion_wait() {}

void gui_object::leave_completion_wait() {}

// ---- the subscription ------------------------------------------------------------------

void gui_object::subscribe_call_completion(const str& uri) {
    completion_uri = uri;
    set_outgoing_identity(str());
    str before = completion_subscription;
    debug_log(5, "Subscribe for call completion on %s\n", before.c_str());
    // The running count gives the new subscription its own id, which the later UNSUBSCRIBE
    // repeats.
    completion_count++;
    completion_subscription = str(completion_count, 0);
    stack_command("DIALOG", str("SUBSCRIBE"), completion_subscription, completion_uri, str("call-completion"));
    completion_state = str("idle");
    completion_offer = 0;
    completion_ready = 0;
}

void gui_object::unsubscribe_call_completion() {
    // The command has to go out before the id and uri are cleared below. Without a subscription no
    // command is sent, and the fields are just reset.
    if (!completion_subscription.is_empty())
        stack_command("DIALOG", str("UNSUBSCRIBE"), completion_subscription, completion_uri, str("call-completion"));
    completion_offer = completion_ready = completion_background = 0;
    completion_subscription = str();
    completion_uri = str();
    completion_state = str();
}
