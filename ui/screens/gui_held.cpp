// The screens that follow a conversation: the transfer (mode 11), the calls
// on hold (mode 12) and the ended or failed call (mode 13), with the screen
// time-out that ends failed and closed calls.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "ui/core/gui_object.h"

namespace {

// Used for an ended call and also while a hang-up is still pending; a failed call stays up longer
// so that its reason can be read.
constexpr int closed_ms = 5000;
constexpr int failed_ms = 30000;
constexpr int tick_ms = 1000;

// The soft key that switches to the next input mode, as the dial screen
// shows it.
int input_mode_key(const gui_object& gui) {
    // Without letter dialing there is no mode to switch to, so 0 is returned in place of a key
    // number.
    if (is_true(gui.get_setting(setting_id::block_url_dialing))) return 0;
    return gui.input_mode == 0 ? 37 : gui.input_mode == 1 ? 38 : 36;
}

}  // namespace

// ---- shared pieces -----------------------------------------------------------------

void gui_object::start_new_number(const str& key, int hands_free) {
    // Opens a new call with its first key already typed and goes to the dial screen. A hands_free
    // of 0 or 1 is stored as it is; a negative value lets audio_path_for_dialing choose and also
    // puts the preselection in front.
    next_call_id++;
    new_call(next_call_id, -1, str(), str());
    if (hands_free < 0)
        audio_path_for_dialing();
    else
        handsfree = hands_free;
    // Must come before the next line, which reads input_mode to decide whether the key gives a
    // letter or the digit itself.
    init_input_mode();
    edit_text = (input_mode == 1 || input_mode == 2) ? multitap(key, 0, input_mode == 2) : key;
    cursor = edit_text.length();
    // From the completion wait (hands_free < 0) the preselection leads.
    const str preselection = get_setting(setting_id::preselection_nr);
    if (hands_free < 0 && !preselection.is_empty()) {
        // With preselection "010" and key 5 the text becomes "0105" and the cursor 4, so typing
        // goes on after the digit.
        edit_text = preselection + edit_text;
        cursor = edit_text.length();
    }
    note_last_key(key);
    set_mode(mode_dial);
}

void gui_object::resume_held(list_gui_call::iterator call) {
    // The other calls are put on hold first, so that two conversations are not open at once when
    // this one resumes.
    hold_other_calls(call);
    stack_command("TALKAGAIN", str(call->call_id, 0));
    // Reads hold_requested before the next line uses it up. A call with the request goes to state
    // 2, one without it to state 0, the connected state.
    call->state = call->hold_requested ? 2 : 0;
    call->hold_requested = 0;
    update_mode(0);
}

// Shared by the timers of several screens, text entry included. It ends the failed (4) and ended
// (5) calls and lets update_mode choose the next screen, rather than going back to the one that
// opened the current screen.
void gui_object::screen_timeout() {
    hangup_states(4, 5);
    update_mode(1);
}

// ---- mode 12: calls on hold -----------------------------------------------------------

int gui_object::key_held(const str& key) {
    if (key == "CANCEL" || key == "CLEAR") {
        // Hangs up by state, without looking at which held call is selected.
        hangup_state(1);
        update_mode(0);
        return 1;
    }
    if (key == "OFFHOOK") {
        audio_path = 2;
        handsfree = 0;
        return 1;
    }
    if (key == "ONHOOK") {
        // Audio goes to the headset only when it was on the handset and a headset can be used; in
        // every other case path 0 is taken.
        audio_path = (audio_path == 2 && headset_usable()) ? 1 : 0;
        handsfree = 1;
        return 1;
    }
    if (key == "RIGHT" || key == "F_RIGHT" || key == "LEFT" || key == "F_LEFT") {
        // With fewer than two held calls there is nothing to choose.
        if (count_calls(1) < 2) return 0;
        const bool towards_head = key == "RIGHT" || key == "F_RIGHT";
        if (held_call != calls.end()) {
            if (towards_head)
                --held_call;  // the head's predecessor is no call
            else
                ++held_call;
        }
        // end() serves as the gap between tail and head, so stepping wraps. With held calls A and
        // B and A selected, RIGHT steps to end() and then picks B, the last held call.
        if (held_call == calls.end()) {
            // Off the end of the list: from the other end to the first held call.
            if (towards_head) {
                // Runs through the whole list without stopping, so the last match remains.
                for (auto c = calls.begin(); c != calls.end(); ++c)
                    if (c->state == 1) held_call = c;
            } else {
                held_call = find_call(1);
            }
        }
        return 1;
    }
    if (key == "RECALL" || key == "F_FLASH" || key == "F_R" || key == "ENTER") {
        // A single held call is resumed even if held_call does not point to it. With several, the
        // selected one is taken, which may be end().
        const list_gui_call::iterator call = count_calls(1) < 2 ? find_call(1) : held_call;
        // While a hold is still pending the key is ignored.
        if (call != calls.end() && !hold_pending) resume_held(call);
        return 0;
    }
    if (key == "REDIAL") {
        lists_list = 1;
        lists_view = 0;
        set_mode(mode_lists);
        return 0;
    }
    if (key == "SPEAKER" || key == "F_SPKR_ON" || key == "F_SPKR_OFF") {
        rotate_audio_path();
        return 1;
    }
    if (is_dial_key(key)) {
        // Hands-free when the handset is down, handset when it is lifted. The value is not
        // negative for an off_hook of 0 or 1, so no preselection is added.
        start_new_number(key, 1 - off_hook);
        return 0;
    }
    if (is_fkey(key)) return fkey_pressed(key);
    return 0;
}

void gui_object::draw_held() {
    const str title = translate_display(148, language) + str(count_calls(1), 0);
    if (held_call == calls.end())
        show_screen(title, 0, 0, 0, str());
    else
        display(title, party_text(held_call->remote));
    synthesizer(is_true(get_setting(setting_id::cw_dialtone)) ? 1 : 0, handsfree, headset_present, audio_path);
}

// Selects the last held call in the list; the arrow keys move on from there.
void gui_object::enter_held() { held_call = find_last_call(1); }

void gui_object::leave_held() {}

// ---- mode 13: ended or failed call ------------------------------------------------------

int gui_object::key_closed(const str& key) {
    // Worked out before the calls are hung up, so that ending them cannot change which way the key
    // goes.
    const bool offered = completion_offer && !completion_background;
    const auto end_them = [this] { hangup_states(4, 5); };
    if (key == "CANCEL" || key == "F_CANCEL" || key == "CLEAR" || key == "F_CLEAR") {
        // Cancelling also declines the offer to be told when the other side is free.
        if (offered) unsubscribe_call_completion();
        end_them();
        update_mode(1);
        return 0;
    }
    if (key == "KEY_F_OK" || key == "ENTER") {
        end_them();
        // Confirming accepts an open offer and waits for completion; without one it only closes
        // the screen.
        if (offered)
            set_mode(mode_completion_wait);
        else
            update_mode(1);
        return 0;
    }
    if (key == "OFFHOOK") {
        audio_path = 2;
        handsfree = 0;
        end_them();
        update_mode(1);
        return 1;
    }
    if (key == "ONHOOK") {
        end_them();
        update_mode(1);
        return 0;
    }
    if (is_dial_key(key)) {
        // The old calls are ended and the tick stopped before start_new_number creates the next
        // call and changes the screen.
        end_them();
        tick_timer.clear();
        start_new_number(key, 1);
    }
    return 0;
}

// Shows the first case that applies: a pending hang-up, a failed call, then an ended call. With
// none of them the display is left as it is.
void gui_object::draw_closed() {
    if (hangup_pending) {
        show_screen(translate_display(147, language), 0, 0, 7, str());
        synthesizer(0, handsfree, headset_present, audio_path);
        return;
    }
    const list_gui_call::iterator failed = find_call(4);
    if (failed != calls.end()) {
        if (completion_offer && !completion_background && is_true(get_setting(setting_id::call_completion)))
            show_screen(translate_display(600, language), 0, 0, 2, str());
        else
            show_screen(failed->status + str(": ") + party_text(failed->remote), 0, 0, 7, str());
        // A failed call sounds tone 7 unless its error_info is "none".
        synthesizer(failed->error_info == "none" ? 0 : 7, handsfree, headset_present, audio_path);
        return;
    }
    const list_gui_call::iterator ended = find_last_call(5);
    if (ended == calls.end()) return;
    const str line = translate_display(146, language) + party_text(ended->remote);
    if (ended->billing.is_empty()) {
        show_screen(line, 0, 0, 7, str());
    } else {
        const str charge = str(" ") + ended->billing;
        // Puts the charge at the right edge of 24 columns. For " 0.35", five characters, the party
        // text is padded and cut to 19; a charge longer than the line leaves no room for text
        // instead of a negative length.
        const int room = 24 - charge.length();
        show_screen((line + str(' ', 24)).substr(0, room < 0 ? 0 : room) + charge, 0, 0, 7, str());
    }
    synthesizer(is_true(get_setting(setting_id::release_sound)) ? 10 : 0, handsfree, headset_present, audio_path);
}

void gui_object::enter_closed() {
    const int ms = hangup_pending ? closed_ms : find_call(4) != calls.end() ? failed_ms : closed_ms;
    closed_timer.call<gui_object, &gui_object::screen_timeout>(ms, this);
    tick_timer.call<gui_object, &gui_object::closed_tick>(tick_ms, this);
}

// closed_tick starts itself again each time, so the redraws go on until the timer is cleared here.
void gui_object::leave_closed() {
    tick_timer.clear();
    closed_timer.clear();
}

void gui_object::closed_tick() {
    draw();  // a notice in place of the screen stays
    tick_timer.call<gui_object, &gui_object::closed_tick>(tick_ms, this);
}

// ---- mode 11: transfer -----------------------------------------------------------------

void gui_object::drop_closed_transfer_calls() {
    // Holds addresses so that the members themselves are reset, not copies. Only state 5 is
    // dropped; a failed call keeps its place.
    list_gui_call::iterator* positions[] = {&transfer_held, &transfer_active, &transfer_target};
    for (list_gui_call::iterator* p : positions)
        if (*p != calls.end() && (*p)->state == 5) *p = calls.end();
}

bool gui_object::transfer_call_ended() {
    // The test for end() comes first because the state of an absent call must not be read.
    return transfer_active == calls.end() || transfer_active->state == 4 || transfer_active->state == 5;
}

void gui_object::transfer_auto_dial() {
    // Works as if ENTER had been pressed. The timer has no key handler behind it to redraw the
    // screen, so the result is acted on here.
    if (key_transfer(str("ENTER"))) draw();
}

// Serves two forms of transfer. While transfer_typing is 0 and both calls exist, the held party is
// joined with the active one; otherwise a typed number in dial_text is sent to transfer_target.
int gui_object::key_transfer(const str& key) {
    const str setting = get_setting(setting_id::auto_dial);
    // Each key restarts the countdown, so automatic dialing waits for a pause in typing. The
    // setting is in seconds: "5" gives 5000 ms, while "off" or 0 starts no timer.
    if (setting != "off" && setting.value() > 0)
        auto_dial_timer.call<gui_object, &gui_object::transfer_auto_dial>(setting.value() * 1000, this);
    // Must run before "both" is worked out, or an ended call would still count as a party to the
    // transfer.
    drop_closed_transfer_calls();

    const bool both = transfer_held != calls.end() && transfer_active != calls.end();
    const auto clear_entry = [this] {
        edit_text = str();
        dial_text = str();
        cursor = 0;
        guess_number = 0;
    };
    const auto attended = [this] {
        if (transfer_held != calls.end() && transfer_active != calls.end()) {
            transfer(transfer_held, transfer_active);
            update_mode(1);
        }
        return 0;
    };
    const auto step = [this](bool towards_head) {
        if (towards_head) {
            if (transfer_held != calls.end())
                --transfer_held;
            // Arriving at the active call is treated like running off the list, because a call
            // cannot be transferred to itself; the last held call is taken instead.
            if (transfer_held == calls.end() || transfer_held == transfer_active) {
                transfer_held = calls.end();
                for (auto c = calls.begin(); c != calls.end(); ++c)
                    if (c->state == 1) transfer_held = c;
                if (transfer_held != calls.end()) transfer_typing = 0;
            }
        } else {
            if (transfer_held != calls.end()) ++transfer_held;
            if (transfer_held == calls.end()) {
                transfer_held = find_call(1);
                if (transfer_held != calls.end()) transfer_typing = 0;
            }
        }
        return 1;
    };

    int result = 0;
    // BREAK cancels only if the break_key setting is on. Otherwise it goes on to the branches
    // below: it joins the calls while nothing is typed, and acts like ENTER once there is a
    // number.
    if (key == "CANCEL" || key == "F_CANCEL" || (key == "BREAK" && is_true(get_setting(setting_id::break_key)))) {
        if (!transfer_typing && both) {
            transfer_active->held_for_transfer = 0;
            conference_call(transfer_active);
        } else {
            clear_entry();
            const list_gui_call::iterator connected = find_call(0);
            // Nothing will be sent, so the connected party is freed from the transfer hold and the
            // conversation resumes.
            if (transfer_target != calls.end() && connected != calls.end()) {
                connected->held_for_transfer = 0;
                stack_command("TALKAGAIN", str(connected->call_id, 0));
            }
        }
        update_mode(1);
    } else if (key == "CLEAR" || key == "F_CLEAR") {
        if (!dial_text.is_empty()) {
            clear_entry();
            result = 1;
        }
    } else if (key == "F_TRANSFER" || (key == "BREAK" && dial_text.is_empty())) {
        result = attended();
    } else if (key == "ENTER" || key == "BREAK") {
        if (!transfer_typing && both) {
            attended();
        } else if (transfer_typing && !dial_text.is_empty()) {
            if (transfer_target != calls.end()) {
                // Asks the party at transfer_target to call the typed number. This needs a live
                // target; without one the screen is just left.
                refer(transfer_target, dial_text);
                set_mode(mode_held);
            } else {
                update_mode(1);
            }
        }
    } else if (key == "ONHOOK") {
        // Hanging up completes the transfer when both calls are there, even if a number was being
        // typed.
        if (both) transfer(transfer_held, transfer_active);
        update_mode(1);
    } else if (key == "OFFHOOK") {
        result = 1;
    } else if (key == "RIGHT" || (key == "F_RIGHT" && !transfer_typing && both)) {
        result = step(true);
    } else if (key == "LEFT" || (key == "F_LEFT" && !transfer_typing && both)) {
        // The soft arrows choose a held call only in the joined form; while typing they move the
        // cursor in the branches below. The plain arrow keys always choose a call.
        result = step(false);
    } else if (key == "F_RIGHT") {
        completion_offset = 0;
        if (cursor < dial_text.length()) cursor += utf8_sequence_length(dial_text.substr(cursor, -1));
        result = 1;
    } else if (key == "F_LEFT") {
        guess_number = 0;
        if (cursor > 0) cursor -= utf8_backspace(edit_text.substr(0, cursor));
        // Moving back stops the guessing and sets the shown number to the text in edit_text.
        dial_text = edit_text;
        result = 1;
    } else if (key == "F_123" || key == "F_URLL" || key == "F_URLU") {
        tap_count = 0;
        toggle_input_mode();
        result = 1;
    } else if (key == "F_BACK") {
        if (!dial_text.is_empty() && erase_before_cursor()) {
            guess_number = 0;
            dial_text = edit_text;
            result = 1;
        }
    } else if (is_dial_key(key)) {
        // The first typed key turns a joined transfer into a typed one, with the active call as
        // the party to be sent on.
        transfer_typing = 1;
        transfer_target = transfer_active;
        const clock_time now = clock_now();
        const int complete = edit_insert(static_cast<int>(now.seconds), now.microseconds, key, 0);
        result = 1;
        // The number is already complete, so it is dialed at once without waiting for ENTER or the
        // timer.
        if (complete) {
            key_transfer(str("ENTER"));
            return 1;
        }
    } else if (is_fkey(key)) {
        const int index = fkey_index(key);
        const str target = fkey_value(index);
        // Only a "dest" key with a value fills in the target; other function keys merely cause a
        // redraw.
        if (fkey_type(index) == "dest" && !target.is_empty()) {
            // The key's whole destination becomes the target being typed.
            transfer_typing = 1;
            transfer_target = transfer_active;
            edit_text = dial_text = target;
            cursor = target.length();
        }
        result = 1;
    }
    const clock_time after = clock_now();
    last_key = key;
    last_key_sec = static_cast<int>(after.seconds);
    last_key_usec = after.microseconds;
    return result;
}

void gui_object::draw_transfer() {
    const bool both = transfer_held != calls.end() && transfer_active != calls.end();
    if (!transfer_typing && both) {
        show_screen(translate_display(248, language) + transfer_held->remote, 18, 0, 2, str());
        return;
    }
    const str mark(static_cast<char>(0x05), 1);
    // completion_offset moves the mark past the typed part without changing cursor itself.
    const int p = cursor + completion_offset;
    const str title =
        p < 21 ? mark + mark_cursor(dial_text, p) : mark + mark_cursor(dial_text.substr(p - 19, -1), 20);
    show_screen(title, input_mode_key(*this), 8, 7, str());
    synthesizer(0, handsfree, headset_present, audio_path);
}

void gui_object::enter_transfer() {
    guess_number = is_true(get_setting(setting_id::guess_number)) ? 1 : 0;
    transfer_typing = 0;
    edit_text = str();
    dial_text = str();
    cursor = 0;
    transfer_held = find_call(1);
    transfer_active = find_call(0);
    // Without a held call there is no one to join, so typing starts at once with the connected
    // call as target. Otherwise the target stays unset until a key is typed.
    if (transfer_held == calls.end()) {
        transfer_typing = 1;
        transfer_target = transfer_active;
    } else {
        transfer_typing = 0;
        transfer_target = calls.end();
    }
    const str setting = get_setting(setting_id::auto_dial);
    // Started on entry as well, so the countdown runs even if no key is pressed.
    if (setting != "off" && setting.value() > 0)
        auto_dial_timer.call<gui_object, &gui_object::transfer_auto_dial>(setting.value() * 1000, this);
}

void gui_object::leave_transfer() {
    // Reset here so that the offset does not shift the cursor mark when the screen is next opened.
    completion_offset = 0;
    auto_dial_timer.clear();
    edit_timer.clear();
}
