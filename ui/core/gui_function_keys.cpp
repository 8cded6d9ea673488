// The five programmable function keys: their lamps, their presses and the
// busy-lamp subscriptions of the parties they watch.
//
// The indexed setting `fkey` gives each key a type word and a value: "line"
// (an identity), "dest" (a watched party), "mult" (a shared line), "orbit"
// (a park orbit), "icom" (an intercom target), "dtmf" and "recorder". A
// key's call is the first call whose `line` is the key's index.
#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

namespace {

constexpr int press_lock_ms = 5000;
constexpr int dtmf_tone_ms = 160;

// The tones a dtmf-relay Signal can carry (letters in capitals).
bool is_dtmf_tone(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

void send_command(const char* word, const str& a1, const str& a2, const str& a3, const str& a4) {
    phone* p = current_phone_or_null();
    if (p) p->agent.command(str(word), a1, a2, a3, a4, str(), str());
}

// The lamp of a call: 1 in progress, 4 on hold, 3 ringing, 0 ended or none.
int call_lamp(const gui_call* call, bool& ringing) {
    if (!call) return 0;
    switch (call->state) {
    case 1:
        return 4;
    case 3:
        ringing = true;
        return 3;
    case 4:
    case 5:
        return 0;
    default:
        return 1;
    }
}

// Screens that give way to the connected call when a key answers.
bool yields_to_answer(screen_mode mode) {
    switch (mode) {
    case mode_menu:
    case mode_lists:
    case mode_identities:
    case mode_confirm:
    case mode_wizard:
    case mode_dnd_question:
    case mode_call_waiting_question:
    case mode_edit:
    case mode_enum:
    case mode_volume:
    case mode_ringer:
        return true;
    default:
        return false;
    }
}

}  // namespace

int gui_object::fkey_lamp(int index, bool& ringing) {
    const str type = fkey_type(index);
    const list_gui_call::iterator found = find_call_on_line(index);
    const gui_call* call = found == calls.end() ? nullptr : &*found;
    const int watched = fkey_dialog_state[index];
    if (type == "mult") return watched == 2 ? 4 : call_lamp(call, ringing);
    if (type == "orbit") return watched != 0 ? 4 : 0;
    if (type == "dest" || type == "line") {
        if (watched == 1) {
            ringing = true;
            return 4;
        }
        if (watched == 2) return 1;
        return call_lamp(call, ringing);
    }
    return 0;
}

void gui_object::update_fkey_leds(int all_off) {
    if (all_off) {
        for (int slot = 0; slot < led_count; slot++) set_led(slot, 0);
        return;
    }
    bool ringing = false;
    int last = 0;
    for (int i = 0; i < fkey_count; i++) {
        last = fkey_lamp(i, ringing);
        set_led(i + 1, last);
    }
    if (mode == mode_incoming) ringing = true;
    if (ringing)
        set_led(0, last >= 2 && last <= 4 ? last : 3);
    else
        set_led(0, mwi.empty() ? 0 : 4);
}

int gui_object::fkey_pressed(const str& key) {
    const int index = fkey_index(key);
    if (index < 0 || index >= fkey_count) return 0;
    const str type = fkey_type(index);
    if (type == "dest" || type == "icom") return fkey_dest(key);
    if (type == "mult" || type == "orbit") {
        if (fkey_timer_armed) return 0;
        fkey_timer_armed = 1;
        fkey_timer.call<gui_object, &gui_object::fkey_timer_expired>(press_lock_ms, this);
        return type == "mult" ? fkey_mult(key) : fkey_dest(key);
    }
    if (type == "recorder") return fkey_recorder(key);
    if (type == "dtmf") return fkey_dtmf(key);
    return fkey_line(key);
}

void gui_object::fkey_timer_expired() { fkey_timer_armed = 0; }

int gui_object::fkey_on_timed_screen(const str& key) {
    screen_timer.clear();
    return fkey_pressed(key);
}

// The press on a key whose call exists: it holds, resumes, answers or ends
// that call.
namespace {

int act_on_key_call(gui_object& gui, list_gui_call::iterator c) {
    switch (c->state) {
    case 0:
        gui.hold_other_calls(gui.calls.end());
        break;
    case 1:
        if (gui.hold_pending) break;
        gui.hold_other_calls(c);
        gui.hangup_state(8);
        send_command("TALKAGAIN", str(c->call_id, 0), str(), str(), str());
        c->state = c->hold_requested ? 2 : 0;
        c->hold_requested = 0;
        break;
    case 3:
        gui.hold_other_calls(c);
        gui.add_call_record(gui.received_records, c->remote, c->local_uri, c->icon);
        gui.accept(c);
        gui.audio_path_for_call();
        if (yields_to_answer(gui.mode)) gui.set_mode(mode_connected);
        break;
    case 8:
        gui.hangup_state(8);
        if (!gui.completion_subscription.is_empty() && !gui.completion_background) gui.unsubscribe_call_completion();
        break;
    default:
        gui.hold_other_calls(c);
        gui.hangup(c);
        // A call that never reached the other side or has already ended
        // gets no more reports: its record goes now.
        if (c->state == 4 || c->state == 5 || c->state == 6) gui.remove_call(c);
        break;
    }
    gui.update_mode(0);
    return 1;
}

// Answers the ringing call from a function key, without a change of screen.
void answer_from_key(gui_object& gui, list_gui_call::iterator r) {
    gui.hold_other_calls(r);
    gui.add_call_record(gui.received_records, r->remote, r->local_uri, r->icon);
    gui.accept(r);
    gui.audio_path_for_call();
}

// A call the key ends and takes out of the list.
void end_and_remove(gui_object& gui, list_gui_call::iterator c) {
    gui.hangup(c);
    gui.remove_call(c);
}

// A new call on the key's line.
list_gui_call::iterator key_call(gui_object& gui, int index, const str& remote) {
    gui.next_call_id++;
    const list_gui_call::iterator c = gui.new_call(gui.next_call_id, index, remote, str());
    if (c != gui.calls.end()) c->remote = remote;
    return c;
}

// The watched party's phone rings: the key's new call takes that call.
int pick_up_watched(gui_object& gui, list_gui_call::iterator c, const str& value, const str& index_text) {
    gui.hold_other_calls(c);
    c->remote = value;
    gui.pickup(c, index_text);
    gui.set_mode(mode_idle);
    return 1;
}

// On the incoming-call screen a line key answers the call that came to its
// identity.
int answer_for_line(gui_object& gui, const str& value) {
    const list_gui_call::iterator r = gui.find_call(3);
    if (r != gui.calls.end() && gui_object::address_user(r->local_uri) == gui_object::address_user(value))
        answer_from_key(gui, r);
    gui.update_mode(0);
    return 1;
}

}  // namespace

int gui_object::fkey_dest(const str& key) {
    const int index = fkey_index(key);
    const str type = fkey_type(index);
    const str value = fkey_value(index);
    if (value.is_empty()) return 1;
    if (mode == mode_incoming) {
        const list_gui_call::iterator r = find_call(3);
        if (r == calls.end()) {
            update_mode(0);
            return 1;
        }
        if (type == "dest" && address_user(r->remote) == address_user(value)) {
            answer_from_key(*this, r);
        } else {
            send_command("REDIRECT", str(r->call_id, 0), complete_uri(value), str("user-busy"), str());
            add_call_record(missed_records, r->remote, r->local_uri, r->icon);
            remove_call(r);
            missed_count++;
        }
        update_mode(0);
        return 1;
    }
    const list_gui_call::iterator existing = find_call_on_line(index);
    if (existing != calls.end()) return act_on_key_call(*this, existing);
    // While a transfer or a pick-up is still settling an orbit press ends
    // here, before it leaves a dialling record behind on the key's line.
    if (type == "orbit" && (hangup_pending || fkey_lamp_pending)) return 1;
    const list_gui_call::iterator c = key_call(*this, index, value);
    if (c == calls.end()) return 0;
    const str index_text(index, 0);
    if (type == "dest" && fkey_dialog_state[index] == 1) {
        return pick_up_watched(*this, c, value, index_text);
    }
    if (type == "dest" || type == "icom") {
        c->state = 6;
        hold_other_calls(c);
        audio_path_for_call();
        call_number(c, value, line_uri(current_line()));
        set_mode(mode_calling);
        return 1;
    }
    // A park orbit: park the connected call there, or take the parked one.
    const list_gui_call::iterator c2 = find_call(0);
    const bool occupied = fkey_dialog_state[index] == 1 || fkey_dialog_state[index] == 2;
    if (c2 != calls.end() && !occupied) {
        end_and_remove(*this, c);
        refer(c2, value);
    } else if (c2 != calls.end()) {
        end_and_remove(*this, c2);
        pickup(c, index_text);
    } else if (!occupied) {
        end_and_remove(*this, c);
    } else {
        c->line = line_for_call(value, str());
        pickup(c, index_text);
    }
    return 1;
}

int gui_object::fkey_line(const str& key) {
    const int index = fkey_index(key);
    const str value = fkey_value(index);
    const str index_text(index, 0);
    list_gui_call::iterator c;
    if (!value.is_empty() && mode == mode_incoming) {
        return answer_for_line(*this, value);
    }
    const list_gui_call::iterator existing = find_call_on_line(index);
    if (existing != calls.end()) return act_on_key_call(*this, existing);
    if (!value.is_empty()) {
        if (mode == mode_calling) return 0;
        c = key_call(*this, index, str());
        if (c == calls.end()) return 0;
        if (fkey_dialog_state[index] == 1) {
            hold_other_calls(c);
            c->remote = value;
            pickup(c, index_text);
            set_mode(mode_idle);
            return 1;
        }
        const str address = address_text(value);
        for (int i = 0; i < line_count; i++) {
            if (lines[i].uri.is_empty() || !(address_text(lines[i].uri) == address)) continue;
            settings_store* s = current_settings();
            if (s) s->set(setting_id::outgoing_identity, str(i + 1, 0), false);
            break;
        }
        hold_other_calls(calls.end());
    } else {
        if (mode == mode_incoming || mode == mode_calling) return 0;
        hold_other_calls(calls.end());
        c = key_call(*this, index, str());
        if (c == calls.end()) return 0;
    }
    // The dial screen on the key's new call.
    c->state = 6;
    edit_text = str();
    cursor = 0;
    audio_path_for_call();
    note_last_key(str());
    set_mode(mode_dial);
    return 1;
}

int gui_object::fkey_mult(const str& key) {
    const int index = fkey_index(key);
    const str value = fkey_value(index);
    if (value.is_empty()) return 1;
    const str index_text(index, 0);
    if (mode == mode_incoming) {
        return answer_for_line(*this, value);
    }
    const list_gui_call::iterator existing = find_call_on_line(index);
    if (existing != calls.end()) return act_on_key_call(*this, existing);
    // As for an orbit: no record is made for a press that ends here.
    if (fkey_dialog_state[index] != 1 && (hangup_pending || fkey_lamp_pending)) return 1;
    const list_gui_call::iterator c = key_call(*this, index, value);
    if (c == calls.end()) return 0;
    if (fkey_dialog_state[index] == 1) {
        return pick_up_watched(*this, c, value, index_text);
    }
    const list_gui_call::iterator c2 = find_call(0);
    const bool busy = fkey_dialog_state[index] == 1 || fkey_dialog_state[index] == 2;
    if (c2 == calls.end() && !busy) {
        end_and_remove(*this, c);
        return fkey_line(key);
    }
    if (c2 == calls.end()) {
        c->line = line_for_call(value, str());
        pickup(c, index_text);
    } else if (busy) {
        end_and_remove(*this, c2);
        pickup(c, index_text);
    } else {
        remove_call(c);
        refer(c2, value);
    }
    return 1;
}

int gui_object::fkey_recorder(const str& key) {
    const int index = fkey_index(key);
    const str value = fkey_value(index);
    if (value.is_empty()) return 1;
    const list_gui_call::iterator existing = find_call_on_line(index);
    if (existing == calls.end()) {
        const list_gui_call::iterator c = key_call(*this, index, value);
        if (c == calls.end()) return 0;
        c->state = 6;
        audio_path_for_call();
        call_number(c, value, line_uri(current_line()));
        send_record_info(str(c->call_id, 0), str("on"));
        return 1;
    }
    send_record_info(str(existing->call_id, 0), str("off"));
    end_and_remove(*this, existing);
    update_mode(0);
    return 1;
}

int gui_object::fkey_dtmf(const str& key) {
    const list_gui_call::iterator connected = find_call(0);
    if (connected == calls.end()) return fkey_line(key);
    const str value = fkey_value(fkey_index(key));
    const str call_id(connected->call_id, 0);
    // The daemon only sends the tones of the keypad itself, so the key's
    // tones go the way the far end can take without the media: as
    // dtmf-relay INFO requests, each with the length of a keyed tone.
    for (int i = 0; i < value.length(); i++) {
        const char typed = value.at(i);
        const char tone = typed >= 'a' && typed <= 'd' ? static_cast<char>(typed - 'a' + 'A') : typed;
        if (!is_dtmf_tone(tone)) {
            debug_log(3, "Function key %d: '%c' is no DTMF tone, left out\n", fkey_index(key) + 1, tone);
            continue;
        }
        send_command("INFO", call_id, str("application/dtmf-relay"),
                     str("Signal=") + str(&tone, 1) + str("\r\nDuration=") + str(dtmf_tone_ms, 0) + str("\r\n"), str());
    }
    return 1;
}

void gui_object::send_record_info(const str& call_id, const str& on_off) {
    send_command("INFO", call_id, str("Record"), on_off, str());
}

void gui_object::subscribe_dialog(int, int index, const str& value, void* context, void*) {
    gui_object& gui = *static_cast<gui_object*>(context);
    const str type = value.get_field(0, ' ');
    const str target = value.get_field(1, ' ');
    const str index_text(index, 0);
    if (!target.is_empty() && (type == "dest" || type == "orbit" || type == "mult")) {
        gui.set_outgoing_identity(str());
        send_command("DIALOG", str("SUBSCRIBE"), index_text, gui.complete_uri(target), str());
    } else if (type != "icom") {
        send_command("DIALOG", str("UNSUBSCRIBE"), index_text, str(), str());
    }
}

void gui_object::start_dialog_subscriptions() {
    settings_store* s = current_settings();
    if (!s || dialog_observer_registered) return;
    dialog_observer_registered = 1;
    s->add_array_observer(setting_id::fkey, &gui_object::subscribe_dialog, this, nullptr);
    // At the start nothing is subscribed yet: only the keys that watch a
    // party need a command.
    for (int i = 0; i < fkey_count; i++) {
        const str value = s->get_indexed(setting_id::fkey, i);
        const str type = value.get_field(0, ' ');
        if (type == "dest" || type == "orbit" || type == "mult")
            subscribe_dialog(setting_id::fkey, i, value, this, nullptr);
    }
}
