// Ending calls: the records leave the list and the SIP side is told.
#include "app/phone.h"
#include "foundation/clock.h"
#include "ui/core/gui_object.h"

namespace {

// A dialling placeholder is dropped with "ONHOOK", any other call ended
// with "CLOSE".
void end_call(const gui_call& call) {
    phone* p = current_phone_or_null();
    if (!p) return;
    p->agent.command(str(call.state == 6 ? "ONHOOK" : "CLOSE"), str(call.call_id, 0), str(), str(), str(), str(),
                     str());
}

void send(const char* word, const str& a1, const str& a2) {
    phone* p = current_phone_or_null();
    if (p) p->agent.command(str(word), a1, a2, str(), str(), str(), str());
}

// The time of answer, once per call.
void note_answer(gui_call& call) {
    if (call.answered) return;
    const clock_time now = clock_now();
    call.start_sec = static_cast<int>(now.seconds);
    call.start_usec = now.microseconds;
    call.answered = 1;
}

}  // namespace

void gui_object::hangup_states(int state1, int state2) {
    for (auto it = calls.begin(); it != calls.end();) {
        if (it->state == state1 || it->state == state2) {
            end_call(*it);
            it = calls.erase(it);
        } else {
            ++it;
        }
    }
}

void gui_object::hangup_all() {
    for (const gui_call& call : calls) end_call(call);
    calls.clear();
    held_call = calls.end();
}

void gui_object::hangup_line(int line) {
    const list_gui_call::iterator it = find_call_on_line(line);
    if (it == calls.end()) return;
    end_call(*it);
    calls.erase(it);
}


// Least forms of the answering, holding and transfer actions that the
// function keys and the setting screens need.
void gui_object::accept(list_gui_call::iterator call) {
    if (call == calls.end()) return;
    send("ACCEPT", str(call->call_id, 0), str());
    call->state = 0;
    call->timer.clear();
    note_answer(*call);
    connected_text = str();
}

void gui_object::answer(list_gui_call::iterator call) {
    if (call == calls.end()) return;
    hold_other_calls(call);
    add_call_record(received_records, call->remote, call->local_uri, call->icon);
    accept(call);
    audio_path_for_call();
    set_mode(10);
}

void gui_object::answer_handset(list_gui_call::iterator call) {
    audio_path = 2;
    handsfree = 0;
    answer(call);
}

void gui_object::answer_speaker(list_gui_call::iterator call) {
    audio_path = 0;
    handsfree = 1;
    answer(call);
}

void gui_object::hold_other_calls(list_gui_call::iterator except) {
    for (auto it = calls.begin(); it != calls.end(); ++it) {
        if (it == except || (it->state != 0 && it->state != 2)) continue;
        hold_pending = 1;
        send("HOLD", str(it->call_id, 0), get_indexed_setting(setting_id::user_moh, it->identity + 1));
        if (it->state == 2) it->hold_requested = 1;
        it->state = 1;
    }
}

void gui_object::hangup(list_gui_call::iterator call) {
    if (call == calls.end()) return;
    end_call(*call);
    if (held_call == call) held_call = calls.end();
    calls.erase(call);
}

void gui_object::hangup_state(int state) { hangup_states(state, state); }

void gui_object::refer(list_gui_call::iterator call, const str& target) {
    if (call == calls.end()) return;
    send("REFER", str(call->call_id, 0), complete_uri(target));
}

void gui_object::transfer(list_gui_call::iterator call, list_gui_call::iterator other) {
    if (call == calls.end() || other == calls.end()) return;
    send("TRANSFER", str(call->call_id, 0), str(other->call_id, 0));
}

void gui_object::pickup(list_gui_call::iterator call, const str& key_index) {
    if (call == calls.end()) return;
    audio_path_for_call();
    send("PICKUP", str(call->call_id, 0), key_index);
    call->state = 0;
    call->timer.clear();
    note_answer(*call);
    mark_pickup(key_index);
    set_mode(10);
}

void gui_object::mark_pickup(const str& key_index) {
    fkey_lamp_pending = 1;
    const int n = key_index.value();
    if (n >= 0 && n < fkey_count && fkey_dialog_state[n] != 0) {
        fkey_dialog_state[n] = 0;
        update_fkey_leds(0);
    }
    fkey_timer_armed = 1;
    fkey_timer.call<gui_object, &gui_object::fkey_timer_expired>(5000, this);
}

void gui_object::end_pickup() {
    if (!fkey_lamp_pending) return;
    fkey_lamp_pending = 0;
    fkey_timer_armed = 0;
}

void gui_object::finish_transfer() {}

void gui_object::cmc_code(const str& code) {
    const list_gui_call::iterator call = find_call(0);
    phone* p = current_phone_or_null();
    if (call != calls.end() && p)
        p->agent.command(str("CMC"), str("CMC_CODE"), str(call->call_id, 0), code, str(), str(), str());
}

void gui_object::cmc_dtmf(bool start) {
    const list_gui_call::iterator call = find_call(0);
    if (call != calls.end()) send("CMC", str(start ? "CMC_START" : "CMC_END"), str(call->call_id, 0));
}

// Least form: a screen left alone gives way to the one that fits the calls.
void gui_object::screen_timeout() { update_mode(1); }
