// The user's actions on calls that exist: answering, refusing and
// redirecting, hold and conference, transfer, pick-up and ending calls. Each
// tells the SIP stack with command words and moves the call record on; the
// stack's reports come back as events (gui_sip_events.cpp).
#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

namespace {

// The call id as decimal text, the form in which stack_command arguments name a call.
str id_text(const gui_call& call) { return str(call.call_id, 0); }

// Passed to fkey_timer by mark_pickup; when it runs out, end_pickup drops the two pending flags.
constexpr int fkey_lock_ms = 5000;

}  // namespace

// The command words in this file go out through here. With no current phone the command is logged
// and then dropped, yet callers still move their call records on, because nothing is returned to
// them.
void stack_command(const char* word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                   const str& a6) {
    str t1(a1), t2(a2), t3(a3), t4(a4), t5(a5), t6(a6);
    debug_log(6, "gui command %s [%s] [%s] [%s] [%s] [%s] [%s]\n", word, t1.c_str(), t2.c_str(), t3.c_str(), t4.c_str(),
              t5.c_str(), t6.c_str());
    phone* p = current_phone_or_null();
    if (p) p->agent.command(str(word), a1, a2, a3, a4, a5, a6);
}

// Stamps the start of the conversation once. A later accept or pick-up of the same call finds
// answered set and keeps the first start time.
void gui_call::note_answer() {
    if (answered) return;
    const clock_time now = clock_now();
    start_sec = static_cast<int>(now.seconds);
    start_usec = now.microseconds;
    answered = 1;
}

// The setting is indexed from 1 while identities count from 0, so identity 0 reads entry 1.
str gui_object::music_on_hold(const gui_call& call) const {
    return get_indexed_setting(setting_id::user_moh, call.identity + 1);
}

// ---- answering ----------------------------------------------------------------

void gui_object::accept(list_gui_call::iterator call) {
    if (call == calls.end()) return;
    // With this setting on, accepting a call stops the auto-answer timer, even if the timer was
    // armed for a different call.
    if (is_true(get_setting(setting_id::broadsoft_call_control))) auto_answer_timer.clear();
    stack_command("ACCEPT", id_text(*call));
    call->state = 0;
    call->timer.clear();
    call->note_answer();
    connected_text = str();
}

void gui_object::answer(list_gui_call::iterator call, int path) {
    if (call == calls.end()) return;
    // The other calls leave states 0 and 2 before this one enters state 0, and their HOLD commands
    // reach the stack ahead of the ACCEPT.
    hold_other_calls(call);
    add_call_record(received_records, call->remote, call->local_uri, call->icon);
    accept(call);
    // Paths 0 and 2 are taken as given, with hands-free on only for 0. Other values, such as the
    // -1 from auto_answer_timeout, let audio_path_for_call choose from the headset and the hook.
    if (path == 0 || path == 2) {
        audio_path = path;
        handsfree = path == 0;
    } else {
        audio_path_for_call();
    }
    set_mode(mode_connected);
}

void gui_object::answer_waiting_call() {
    const list_gui_call::iterator call = find_call(3);
    if (call != calls.end()) {
        hold_other_calls(call);
        add_call_record(received_records, call->remote, call->local_uri, call->icon);
        // Checked after the holds above, so a call held a moment ago counts too. Without a held
        // call the audio path is chosen afresh. With one, the present path stays, unless the phone
        // is on hook, the path is not 0 and a headset can take over.
        if (find_call(1) == calls.end()) {
            audio_path_for_call();
        } else if (!off_hook && audio_path != 0 && headset_usable()) {
            audio_path = 1;
            handsfree = 0;
        }
        accept(call);
    }
    update_mode(0);
}

void gui_object::auto_answer_timeout() {
    // The call is looked up again by its id, because it may have ended or been answered while the
    // timer ran. Only a call still in state 3 is answered.
    const list_gui_call::iterator call = find_call_by_id(auto_answer_call);
    if (call == calls.end() || call->state != 3) {
        update_mode(0);
        return;
    }
    answer(call, -1);
    if (is_true(get_setting(setting_id::auto_connect_indication)))
        synthesizer(15, handsfree, headset_present, audio_path);
    update_mode(0);
}

// ---- refusing and redirecting ---------------------------------------------------

void gui_object::reject_incoming() { reject_ringing(find_call(3)); }

// For a call in state 3, hangup goes through redirect_call with "user-busy", so refusing by hand
// can also send the caller to the busy number. The record is removed last, because hangup reads
// its id and state. Given the end iterator, only the lamps and the mode are refreshed.
void gui_object::reject_ringing(list_gui_call::iterator call) {
    if (call != calls.end()) {
        add_call_record(missed_records, call->remote, call->local_uri, call->icon);
        hangup(call);
        remove_call(call);
        missed_count++;
    }
    update_fkey_leds(0);
    update_mode(0);
}

// Gives one of three answers, tried in this order: REJECT with 480 under do-not-disturb, REDIRECT
// if a target is set and redirection is not "none", otherwise DENY. Do-not-disturb therefore wins
// over a configured redirection.
void gui_object::redirect_call(const str& call_id, const str& reason) {
    str id(call_id), why(reason);
    if (dnd) {
        stack_command("REJECT", call_id, str("480 Temporarily Unavailable"));
        return;
    }
    // Only "user-busy" selects the busy number; other reasons, such as "no-answer", use the
    // general one.
    str target = get_setting(reason == "user-busy" ? setting_id::redirect_busy_number : setting_id::redirect_number);
    if (!target.is_empty() && get_setting(setting_id::redirect_event) != "none") {
        const str uri = complete_uri(target);
        // A number that yields no URI falls through to DENY, so the caller still gets an answer.
        if (!uri.is_empty()) {
            debug_log(2, "Redirecting call id=%s red_num=%s reason=%s\n", id.c_str(), target.c_str(), why.c_str());
            stack_command("REDIRECT", call_id, uri, reason);
            return;
        }
    }
    debug_log(2, "Denying call id=%s reason=%s\n", id.c_str(), why.c_str());
    stack_command("DENY", call_id);
}

// Redirects once with "no-answer"; the call is then only ended (ONHOOK): a
// second redirection through the hang-up of a ringing call would give the
// caller two final answers.
void gui_object::no_answer_timeout(gui_call* record) {
    // The pointer is only compared with the addresses of the listed calls and not read through, so
    // a record that has already left the list is simply not found.
    list_gui_call::iterator call = calls.begin();
    while (call != calls.end() && &*call != record) ++call;
    if (call != calls.end()) {
        redirect_call(id_text(*call), str("no-answer"));
        add_call_record(missed_records, call->remote, call->local_uri, call->icon);
        stack_command("ONHOOK", id_text(*call));
        remove_call(call);
        missed_count++;
    }
    update_mode(1);
    update_fkey_leds(0);
}

// ---- hold, resume and conference -----------------------------------------------

void gui_object::hold(list_gui_call::iterator call) {
    if (call == calls.end()) return;
    // While this flag is set, conference_call sends no TALKAGAIN.
    hold_pending = 1;
    // Must run before the state becomes 1: afterwards hold_requested is the only trace that the
    // call was in state 2 when it was held.
    if (call->state == 2) call->hold_requested = 1;
    stack_command("HOLD", id_text(*call), music_on_hold(*call));
    call->state = 1;
}

// Takes the same steps as hold for each call in state 0 or 2. Passing the end iterator spares no
// call, since no list element equals it.
void gui_object::hold_other_calls(list_gui_call::iterator except) {
    for (auto c = calls.begin(); c != calls.end(); ++c) {
        if (c == except || (c->state != 0 && c->state != 2)) continue;
        hold_pending = 1;
        if (c->state == 2) c->hold_requested = 1;
        stack_command("HOLD", id_text(*c), music_on_hold(*c));
        c->state = 1;
    }
}

void gui_object::conference_call(list_gui_call::iterator call) {
    if (call == calls.end() || hold_pending) return;
    // The extra word is sent only while conference is set; otherwise the argument is empty and the
    // command resumes this call alone.
    stack_command("TALKAGAIN", id_text(*call), conference ? str("conference") : str());
    call->state = 0;
    if (call->keymap_active) apply_call_keymap(*call);
}

void gui_object::apply_call_keymap(gui_call& call) {
    for (int i = 0; i < 3; i++) {
        // A slot without a label is skipped, so the soft key set there earlier stays. Slots 0 to 2
        // get the codes 96 to 98.
        if (call.keymap_labels[i].is_empty()) continue;
        remote_softkeys[i] = 96 + i;
        remote_softkey_urls[i] = call.keymap_values[i];
    }
    keymap_flag = call.keymap_active;
}

// ---- transfer -------------------------------------------------------------------

void gui_object::transfer(list_gui_call::iterator call, list_gui_call::iterator other) {
    // Both calls must exist. Neither record changes state here.
    if (call == calls.end() || other == calls.end()) return;
    stack_command("TRANSFER", id_text(*call), id_text(*other));
}

void gui_object::refer(list_gui_call::iterator call, const str& target) {
    if (call == calls.end()) return;
    const str uri = complete_uri(target);
    if (!uri.is_empty()) stack_command("REFER", id_text(*call), uri);
}

// State 5 is set before hangup because hangup has no case for it: only ONHOOK goes out, without
// the CLOSE a call in state 0 to 2 would get. The record stays in the list until finish_transfer
// removes it.
void gui_object::refer_and_hangup(list_gui_call::iterator call, const str& target) {
    if (call == calls.end()) return;
    refer(call, target);
    call->state = 5;
    hangup(call);
    hangup_pending = 1;
}

void gui_object::finish_transfer() {
    // Does nothing unless refer_and_hangup has raised the flag, and lowers it at once, so a
    // repeated call has no effect.
    if (!hangup_pending) return;
    hangup_pending = 0;
    // Ends the calls left in state 5 by refer_and_hangup, and those in state 4 with them.
    hangup_states(5, 4);
    if (mode == mode_closed) {
        hangup_all();
        update_mode(0);
    }
}

// ---- pick-up ---------------------------------------------------------------------

void gui_object::pickup(list_gui_call::iterator call, const str& index) {
    if (call == calls.end()) return;
    audio_path_for_call();
    // PICKUP stands where accept sends ACCEPT; the state, timer and start time then change as they
    // do there.
    stack_command("PICKUP", id_text(*call), index);
    call->state = 0;
    call->timer.clear();
    call->note_answer();
    mark_pickup(index);
    set_mode(mode_connected);
}

// The index comes from the network: only the five function keys are
// marked; anything else only locks the keys for a moment.
void gui_object::mark_pickup(const str& index) {
    fkey_lamp_pending = 1;
    const int n = index.value();
    // The range test comes before the array access, which && guarantees. "4" clears the last
    // entry, while "5" or a text that is no number leaves the array alone. An entry already 0
    // needs no new lamp state.
    if (index.is_number() && n >= 0 && n <= 4 && fkey_dialog_state[n] != 0) {
        fkey_dialog_state[n] = 0;
        update_fkey_leds(0);
    }
    fkey_timer_armed = 1;
    fkey_timer.call<gui_object, &gui_object::end_pickup>(fkey_lock_ms, this);
}

void gui_object::end_pickup() {
    // Returns early if the pending flag has already been dropped.
    if (!fkey_lamp_pending) return;
    fkey_lamp_pending = 0;
    fkey_timer_armed = 0;
}

// ---- ending ------------------------------------------------------------------------

void gui_object::hangup(list_gui_call::iterator call) {
    if (call == calls.end()) return;
    const str id = id_text(*call);
    // The state picks the word that ends the call; states not listed get only the ONHOOK below.
    // The record stays in the list, so callers remove it themselves.
    switch (call->state) {
    case 0:
    case 1:
    case 2:
        call->hold_requested = 0;
        stack_command("CLOSE", id);
        break;
    case 3:
        redirect_call(id, str("user-busy"));
        break;
    case 7:
    case 8:
        stack_command("CANCEL", id);
        break;
    default:
        break;
    }
    stack_command("ONHOOK", id);
}

// A non-empty start_info means that a report is still owed. Reports below 200 leave it in place
// for later ones; a final report clears it, which makes further calls return at once.
void gui_object::report_to_starter(gui_call& call, const str& status_line) {
    if (call.start_info.is_empty()) return;
    // Field 1 is the second word: "SIP/2.0 487 Request Terminated" gives 487, which is sent as
    // "terminated", while 180 would be sent as "active".
    const int code = status_line.get_field(1, ' ').value();
    stack_command("TRANSFER_RESPONSE", call.start_info, status_line + str("\r\n"),
                  str(code < 200 ? "active;expires=60" : "terminated;reason=noresource"));
    if (code < 200) return;
    // The last report: the request's record goes, and nothing more is
    // reported for this call.
    stack_command("CLOSE", call.start_info);
    call.start_info = str();
}

// The call the request asked for ends without an answer (the user hung up
// while it rang, or before it was placed): its INVITE's answer would come
// to a record that is gone, so the report that ends the request's
// subscription goes now, with the status such an end draws.
void gui_object::report_unanswered_start(gui_call& call) {
    report_to_starter(call, str("SIP/2.0 487 Request Terminated"));
}

// Calls leave the list one at a time through here. The report needs the record, so it goes first.
// The saved iterators that point at this call are then set to the end, since erasing would leave
// them dangling. The returned iterator lets a loop carry on after the removal.
list_gui_call::iterator gui_object::remove_call(list_gui_call::iterator call) {
    report_unanswered_start(*call);
    // A timer armed for another call keeps running.
    if (auto_answer_timer.armed() && call->call_id == auto_answer_call) auto_answer_timer.clear();
    if (held_call == call) held_call = calls.end();
    if (transfer_held == call) transfer_held = calls.end();
    if (transfer_active == call) transfer_active = calls.end();
    if (transfer_target == call) transfer_target = calls.end();
    return calls.erase(call);
}

// The call that holds the line is ended and leaves the list, so that the
// new call that takes the line is the only one shown on it.
void gui_object::hangup_line(int line) {
    const list_gui_call::iterator call = find_call_on_line(line);
    if (call == calls.end()) return;
    hangup(call);
    remove_call(call);
}

// Empties the list in one step instead of through remove_call, so the starter reports, the timer
// and the saved iterators are dealt with here. Each hangup precedes its report, and both need the
// record, so clear comes after the loop.
void gui_object::hangup_all() {
    for (auto c = calls.begin(); c != calls.end(); ++c) {
        hangup(c);
        report_unanswered_start(*c);
    }
    calls.clear();
    auto_answer_timer.clear();
    held_call = calls.end();
    transfer_held = transfer_active = transfer_target = calls.end();
}

void gui_object::hangup_state(int state) { hangup_states(state, state); }

void gui_object::hangup_states(int state1, int state2) {
    for (auto c = calls.begin(); c != calls.end();) {
        if (c->state == state1 || c->state == state2) {
            hangup(c);
            // Erasing invalidates c, so the loop continues from the iterator that remove_call
            // returns.
            c = remove_call(c);
        } else {
            ++c;
        }
    }
}
