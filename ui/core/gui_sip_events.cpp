// The SIP stack's reports to the user interface. Events of the first stage
// need no call record (registrations, completion answers, watched dialogs,
// Alert-Info, Call-Info); the call events find the record by the SIP side's
// call id, or make one for a new RING, INTRUDE or START_CALL, keep it in
// step with the stack and choose the screen. Every event is logged at level
// 5 as "Stack event: " and its texts separated by "|".
#include <algorithm>

#include "app/phone.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/timeout.h"
#include "foundation/utils.h"
#include "foundation/xml_element.h"
#include "sip/message/url_text.h"
#include "ui/core/gui_object.h"
#include "web/webclient.h"

namespace {

// Empty text and signs fail, so a caller that checks this first never takes a missing or negative
// number for a valid one.
bool all_digits(const str& text) {
    if (text.is_empty()) return false;
    for (int i = 0; i < text.length(); i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Holds references to the arguments of on_stack_command, so it is valid only during that call; a
// handler copies what it wants to keep.
struct event_args {
    const str& a1;
    const str& a2;
    const str& a3;
    const str& a4;
    const str& a5;
    const str& a6;
    const str& a7;
    const str& word;  // the event word itself
};

// ---- first stage ----------------------------------------------------------------

using first_stage_handler = void (*)(gui_object& gui, const event_args& a);

void on_registration_event(gui_object& gui, const event_args& a) {
    gui.on_registration(a.a1, a.a2, a.a3, a.a4, a.a5);
    gui.update_fkey_leds(0);
}

// An answer ends the pending lookup even when it is empty. Its first line replaces the dial text
// only while that still equals what the user typed, so a text changed meanwhile is not
// overwritten.
void on_complete(gui_object& gui, const event_args& a) {
    if (gui.mode != mode_dial || !gui.guess_number) return;
    gui.lookup_pending = 0;
    if (gui.dial_text.compare_sensitiv(gui.edit_text) && !a.a1.is_empty()) {
        gui.dial_text = a.a1.get_line(0, false);
        gui.draw();
    }
}

// The address starts the lookup that fits the screen, by a timer of 0 ms, so the lookup runs from
// the timer and not inside this event. On other screens the address is dropped.
void on_proxy_config(gui_object& gui, const event_args& a) {
    if (!gui.guess_number || a.a1.is_empty()) return;
    if (gui.mode == mode_dial) {
        gui.lookup_url = a.a1;
        gui.lookup_timer.call<gui_object, &gui_object::directory_lookup_guess>(0, &gui);
    } else if (gui.mode == mode_phonebook) {
        gui.lookup_url = a.a1;
        gui.lookup_timer.call<gui_object, &gui_object::directory_lookup_address>(0, &gui);
    }
}

void on_nat(gui_object& gui, const event_args&) { gui.update_fkey_leds(0); }

void on_alert_info(gui_object& gui, const event_args& a) {
    str host, file;
    // A distinctive ring name has no host, so it is stored under the loopback address with a
    // leading slash, the form send_ringer recognises. Both places must agree on it.
    if (a.a2.substr(0, 8).compare_sensitiv("Bellcore")) {
        host = str("127.0.0.1");
        file = str("/") + a.a2;
        debug_log(2, "gui_object:: Received Alert Info (Cisco): alert_info_host=%s, alert_info_file=%s\n",
                  host.c_str(), file.c_str());
    } else {
        webclient::split_url(a.a2, host, file);
        debug_log(2, "gui_object:: Received Alert Info alert_info_host=%s, alert_info_file=%s\n", host.c_str(),
                  file.c_str());
    }
    gui.alert_info_host = host;
    gui.alert_info_file = file;
}

// Keeps the call id and the answer delay until the RING branch of on_stack_command matches them to
// a call. A delay of -1 means no automatic answer, 0 answers at once, and more is seconds to wait.
// An empty third text leaves the call waiting permission as it was.
void on_call_info(gui_object& gui, const event_args& a) {
    if (!is_true(gui.get_setting(setting_id::broadsoft_call_control))) return;
    gui.call_info = a.a1;
    gui.answer_after = a.a2.is_empty() ? -1 : a.a2.value();
    if (!a.a3.is_empty()) gui.call_waiting_allowed = a.a3 == "false" ? 0 : 1;
}

void on_dialog(gui_object& gui, const event_args& a) {
    if (a.a1 == "STATE") {
        const int n = a.a2.value();
        // The number indexes an array of five keys, so it must be plain digits from 0 to 4. The
        // stored state is 1 for ringing, 2 for talking and 0 for any other word.
        if (all_digits(a.a2) && n >= 0 && n <= 4)
            gui.fkey_dialog_state[n] = a.a3 == "ringing" ? 1 : a.a3 == "talking" ? 2 : 0;
        gui.end_pickup();
        gui.finish_transfer();
        gui.update_fkey_leds(0);
    }
    // From here on only the dialog watched for call completion counts; an event carrying another
    // subscription's id is dropped.
    if (gui.completion_subscription.is_empty() || a.a2 != gui.completion_subscription) return;
    // Only a change of state acts, so a repeated "idle" does not bring the completion screen up
    // again.
    if (a.a3 != gui.completion_state) {
        gui.completion_state = a.a3;
        if (a.a3 == "idle") {
            gui.completion_ready = 1;
            if (gui.mode == mode_idle) {
                gui.set_mode(mode_completion_wait);
                return;
            }
            if (gui.mode == mode_completion_wait) {
                gui.draw();
                return;
            }
        }
    }
    // The offer is made once per flag, while the call is still being placed or has just closed;
    // later notifications find it set and do not redraw.
    if ((gui.mode == mode_calling || gui.mode == mode_closed) &&
        is_true(gui.get_setting(setting_id::call_completion)) && !gui.completion_offer) {
        gui.completion_offer = 1;
        gui.draw();
    }
}

void on_subpres(gui_object& gui, const event_args& a) {
    if ((gui.mode == mode_calling || gui.mode == mode_closed) &&
        is_true(gui.get_setting(setting_id::call_completion)) && !gui.completion_offer) {
        gui.completion_offer = 1;
        return;
    }
    // On the waiting screen the watched party is recognised by the second part of the parsed
    // contact alone. An empty part is refused, as two contacts without one would otherwise match
    // each other.
    if (gui.mode != mode_completion_wait) return;
    str d1, u1, p1, d2, u2, p2;
    parse_contact(gui.completion_uri, d1, u1, p1, 0);
    parse_contact(a.a2, d2, u2, p2, 0);
    if (!u1.is_empty() && u1 == u2 && a.a3 == "true") {
        gui.completion_ready = 1;
        gui.draw();
    }
}

// Ends a TROUBLE event after logging, so that its first text is not read as a call id in the
// second stage.
void nothing(gui_object&, const event_args&) {}

// Messages, idle texts, announced settings files, shared lines, challenges,
// charges and pick-up offers (gui_line_events.cpp).
void on_line(gui_object& gui, const event_args& a) {
    (void)gui.on_line_event(a.word, a.a1, a.a2, a.a3, a.a4, a.a5, a.a6, a.a7);
}

struct first_stage_row {
    const char* word;
    first_stage_handler handler;
};

// The words of the first stage in the order they are tested.
const first_stage_row first_stage[] = {
    {"REGISTRATION", on_registration_event},
    {"MWI", on_line},
    {"DESKTOP", on_line},
    {"COMPLETE", on_complete},
    {"PROXY-CONFIG", on_proxy_config},
    {"CONFIG_REDIRECT", on_line},
    {"CHECK_SYNC", on_line},
    {"SCA", on_line},
    {"SMS", on_line},
    {"TROUBLE", nothing},
    {"NAT", on_nat},
    {"CHALLENGE", on_line},  // goes on into the second stage
    {"BILLING", on_line},
    {"AOC", on_line},
    {"ALERT-INFO", on_alert_info},
    {"DIALOG", on_dialog},
    {"PICKUP", on_line},
    {"CALL-INFO", on_call_info},
    {"SUBPRES", on_subpres},
};

}  // namespace

// ---- entry ----------------------------------------------------------------------

void gui_object::on_stack_command(const str& event, const str& a1, const str& a2, const str& a3, const str& a4,
                                  const str& a5, const str& a6, const str& a7) {
    str w(event), s1(a1), s2(a2), s3(a3), s4(a4), s5(a5), s6(a6), s7(a7);
    debug_log(5, "Stack event: %s|%s|%s|%s|%s|%s|%s|%s\n", w.c_str(), s1.c_str(), s2.c_str(), s3.c_str(), s4.c_str(),
              s5.c_str(), s6.c_str(), s7.c_str());
    const event_args a{a1, a2, a3, a4, a5, a6, a7, event};
    // The first matching row ends the event, with CHALLENGE as the exception. That word has no
    // branch of its own below: with a known call it only refreshes the screen and the lamps.
    for (const first_stage_row& row : first_stage) {
        if (event != row.word) continue;
        row.handler(*this, a);
        if (event != "CHALLENGE") return;
        break;
    }

    list_gui_call::iterator call = find_call_by_id(a1.value());
    if (call == calls.end()) {
        // The flag mirrors the key map of the call the event belongs to; an unknown call has none.
        keymap_flag = 0;
        if (event == "RING") {
            admit_ring(a1, a2, a4, a6);
        } else if (event == "INTRUDE") {
            if (!admit_intrusion(a1, a2, a4)) return;
        } else if (event == "START_CALL") {
            // Returns at once because the new call gets its own id, so looking it up by a1 would
            // not find it.
            start_call_from_outside(a1, a2, a4, a5);
            return;
        } else {
            update_fkey_leds(0);
            return;
        }
        // A refused RING leaves no record, and the event ends here. An admitted RING or INTRUDE
        // goes on into its branch below, which completes the new record.
        call = find_call_by_id(a1.value());
        if (call == calls.end()) return;
    } else {
        keymap_flag = call->keymap_active;
    }

    gui_call& c = *call;
    if (event == "LOW_RATE") return;
    if (event == "CONNECTED") {
        c.tone_kind = 0;
        // Only a call that was ringing (3) or in state 7 or 8 becomes connected. A held call keeps
        // its state, and a call already in state 0 is not noted as answered a second time.
        if (c.state == 7 || c.state == 8 || c.state == 3) {
            c.state = 0;
            c.note_answer();
        }
    } else if (event == "RCONTROL") {
        if (!is_true(get_setting(setting_id::broadsoft_call_control))) return;
        // "talk" answers a ringing call but takes back a held one; in other states it does
        // nothing. These branches update the screen themselves, as the common end of the method is
        // not reached.
        if (a2 == "talk") {
            if (c.state == 3) {
                answer_now(call);
            } else if (c.state == 1) {
                conference_call(call);
                update_mode(0);
            }
        } else if (a2 == "hold") {
            hold(call);
            update_mode(0);
        }
        return;
    } else if (event == "CONN_TONE") {
        c.local_tone = 1;
        // RINGBACK gives 1, UNREACH 2 and BUSY 3; any other word gives 0.
        c.tone_kind = a2 == "RINGBACK" ? 1 : a2 == "BUSY" ? 3 : a2 == "UNREACH" ? 2 : 0;
        draw();
    } else if (event == "FREE") {
        c.state = 8;
        c.local_tone = a2 == "REMOTE" ? 0 : 1;
        draw();
        if (!a3.is_empty()) add_call_record(dialed_records, c.remote, c.local_uri, a3);
    } else if (event == "CLOSED") {
        c.tone_kind = 0;
        // Tested before the state is overwritten: a call that closes while still ringing was
        // missed. Its timer is cleared so that the no-answer handling does not run for a call that
        // is gone.
        if (c.state == 3) {
            add_call_record(missed_records, c.remote, c.local_uri, c.icon);
            c.timer.clear();
            missed_count++;
        }
        conference = 0;
        // A screen that does not follow the calls stays, and the closed calls
        // wait for the closed screen shown when it is left. Only the call
        // closing now waits: the older closed ones end here as that screen
        // would end them, so that calls that keep coming and going while the
        // screen stays do not pile up.
        if (c.state != 5 && !follows_calls(mode)) hangup_state(5);
        // Set only after hangup_state(5), which would otherwise end this call together with the
        // older closed ones.
        c.state = 5;
        if (!completion_subscription.is_empty() && !completion_background) unsubscribe_call_completion();
        if (is_setting_mode(mode) || mode == mode_volume) {
            synthesizer(0, handsfree, headset_present, audio_path);
            draw();
        }
    } else if (event == "TACCEPTED") {
        c.state = 5;
    } else if (event == "TREFUSED") {
        // The far end refused the transfer (or never answered it): the calls
        // go on, and the one the transfer key put on hold (this one for a
        // blind transfer, the consultation for an attended one) is taken back.
        for (gui_call& held : calls) {
            // The mark is cleared before the request goes out, so a second refusal does not take
            // the same call back again.
            if (held.state != 0 || !held.held_for_transfer) continue;
            held.held_for_transfer = 0;
            stack_command("TALKAGAIN", str(held.call_id, 0));
        }
    } else if (event == "UNREACH") {
        c.tone_kind = 0;
        c.state = 4;
        c.status = a2;
        c.error_info = a3;
        if (!completion_subscription.is_empty() && !completion_background) unsubscribe_call_completion();
    } else if (event == "BUSY") {
        c.tone_kind = 0;
        c.state = 4;
        c.status = translate_display(97, language);
        c.error_info = a3;
    } else if (event == "HOLD") {
        c.tone_kind = 0;
        // A call already in state 1, held from this side, stays there; otherwise a hold by the far
        // end would hide that this side must take it back.
        if (c.state != 1) c.state = 2;
    } else if (event == "TALKAGAIN") {
        c.tone_kind = 0;
        // Two calls must not both become connected by themselves. If another call is in state 0, a
        // call returning from state 2 is put on hold. A call in state 1 returns only when
        // hold_requested was set, and then the connected call is held first. Without that request
        // it stays in state 1.
        const list_gui_call::iterator connected = find_call(0);
        if (connected != calls.end() && connected != call && c.state == 2) {
            if (get_setting(setting_id::call_waiting) == "on") synthesizer(9, handsfree, headset_present, audio_path);
            hold(call);
        } else if (c.state == 1 && c.hold_requested) {
            c.hold_requested = 0;
            if (connected != calls.end()) hold(connected);
            conference_call(call);
        } else if (c.state != 1) {
            c.state = 0;
        }
    } else if (event == "RING") {
        // An identity that is not a number leaves the one from the record.
        if (all_digits(a7)) c.identity = a7.value();
        c.tone_kind = 0;
        if (is_true(get_setting(setting_id::broadsoft_call_control)) && !call_info.is_empty() &&
            call_info.compare_sensitiv(a1)) {
            // Used up by the call it names, so a repeated RING does not answer or restart the
            // timer. The state test skips calls that are no longer ringing, such as one already
            // connected automatically.
            call_info = str();
            if (answer_after == 0 && c.state == 3) {
                answer_now(call);
            } else if (answer_after > 0 && c.state == 3) {
                // The timer names the call by its id: the record may leave
                // the list before it runs, and its element go to another call.
                auto_answer_call = c.call_id;
                // The cap is applied in seconds, before the multiplication, so a very large delay
                // cannot exceed what the timer holds; a delay of 5 runs 5000 ms.
                auto_answer_timer.call<gui_object, &gui_object::auto_answer_timeout>(
                    std::min(answer_after, longest_timer_seconds) * 1000, this);
            }
        }
    } else if (event == "CALLERID") {
        c.remote = a2;
        draw();
    } else if (event == "INTRUDE") {
        c.tone_kind = 0;
        c.remote = a2;
        // State 8 is kept, as that call is already being released. Otherwise the call talks
        // through the speaker unless the receiver is lifted.
        if (c.state != 8) {
            c.state = 0;
            handsfree = !off_hook;
        }
        c.note_answer();
    } else if (event == "CONTINUED") {
        // The hold is complete, so a transfer that waited for it can go on.
        hold_pending = 0;
        finish_transfer();
    } else if (event == "FINISHED") {
        c.tone_kind = 0;
    } else if (event == "KEYMAP") {
        read_keymap(call, a2);
    } else if (event == "STATE") {
        // The code is field 1 of the space-separated text. A provisional one, 100 to 199, shows
        // that the far side is working on the call, so dial_fresh ends; the whole text goes to
        // whoever started the call from outside.
        const int code = a2.get_field(1, ' ').value();
        report_to_starter(c, a2);
        if (code >= 100 && code <= 199) {
            dial_fresh = 0;
            draw();
        }
    }
    // Common end of the branches that did not return: the screen follows the new call state first,
    // then the lamps.
    update_mode(0);
    update_fkey_leds(0);
}

// ---- new calls ------------------------------------------------------------------

void gui_object::admit_ring(const str& a1, const str& a2, const str& a4, const str& a6) {
    // The method either refuses the call through redirect_call and leaves no record, or makes the
    // record and answers or rings. The action URL comes before that decision, so refused calls are
    // reported as well.
    action_url(str("incoming_call"));
    const str ev = get_setting(setting_id::redirect_event);
    const str rt = get_setting(setting_id::redirect_time);
    const bool cw = get_setting(setting_id::call_waiting) != "off";
    const str caller = contact_user_host(a2);

    str book_type;
    for (const phonebook_entry& e : tbook_records) {
        // The search goes on after a "vip" match because a "deny" entry for the same number has
        // priority. A caller without a readable address matches no entry.
        if (!caller.is_empty() && e.number == caller && (e.contact_type == "deny" || e.contact_type == "vip")) {
            book_type = e.contact_type;
            if (book_type == "deny") break;
        }
    }
    const auto refuse = [&](const char* reason) {
        redirect_call(a1, str(reason));
        update_fkey_leds(0);
    };
    if (book_type == "deny") return refuse("user-busy");

    const bool waiting_allowed = call_waiting_allowed && cw;
    // With do not disturb on, a "vip" caller skips this whole block, busy tests included, while
    // other callers are refused. With it off, "vip" gives no advantage.
    if (!(dnd && book_type == "vip")) {
        if (dnd) return refuse("user-busy");
        bool busy = false;
        // Without call waiting, a conversation or a held call makes the phone busy, also when a
        // settings or volume screen merely covers the conversation.
        if (!waiting_allowed) {
            if (mode == mode_held || mode == mode_connected ||
                ((is_setting_mode(mode) || mode == mode_volume) && return_mode == mode_connected))
                busy = true;
        }
        if (!busy)
            busy = (mode == mode_connected && conference) || mode == mode_calling || mode == mode_incoming ||
                   mode == mode_dial || mode == mode_transfer || ev == "all" ||
                   (ev == "time" && rt.compare_sensitiv("0"));
        if (busy) {
            // The reason tells redirection apart from a busy phone: event "all", or "time" with a
            // time of 0, gives "unconditional", even if the phone is busy too.
            const bool unconditional = ev == "all" || (ev == "time" && rt.value() == 0);
            return refuse(unconditional ? "unconditional" : "user-busy");
        }
    }
    // For callers who passed the block above this adds only the closed screen without call
    // waiting. A "vip" caller who skipped that block meets the other busy screens here for the
    // first time.
    if (ev == "busy" && (mode == mode_dial ||
                         (!waiting_allowed && (mode == mode_calling || mode == mode_held || mode == mode_connected ||
                                               mode == mode_incoming || mode == mode_closed || mode == mode_transfer))))
        return refuse("user-busy");

    const list_gui_call::iterator call = new_call(a1.value(), -1, a2, a4);
    if (call == calls.end()) return refuse("unknown");
    // Tells the stack which record took the call, so it must follow new_call.
    stack_command("ACKS", a1, str(call->call_id, 0));
    call->icon = a6;

    // Connects automatically only when no call is in state 0, 1 or 2, so that a running or held
    // conversation is not disturbed. An unknown connection type leaves the audio device as it was.
    if (is_true(get_setting(setting_id::auto_connect)) && find_call3(0, 2, 1) == calls.end()) {
        call->remote = a2;
        call->local_uri = a4;
        call->direction = 0;
        add_call_record(received_records, call->remote, call->local_uri, call->icon);
        accept(call);
        const str type = get_setting(setting_id::auto_connect_type);
        if (type == "auto_connect_type_handsfree") {
            headset_present = 0;
            handsfree = 1;
        } else if (type == "auto_connect_type_handset") {
            headset_present = 0;
            handsfree = 0;
        } else if (type == "auto_connect_type_headset") {
            headset_present = 1;
            handsfree = 0;
        }
        set_mode(mode_connected);
        if (is_true(get_setting(setting_id::auto_connect_indication)))
            synthesizer(15, handsfree, headset_present, audio_path);
        return;
    }

    // Marks the completion subscription as running in the background, which keeps the end of this
    // call from cancelling it.
    if (mode == mode_completion_wait && completion_offer) completion_background = 1;
    call->state = 3;
    call->remote = a2;
    call->local_uri = a4;
    call->direction = 0;
    call->ringing_timer.callback(
        ringing_time_ms(get_setting(setting_id::ringing_time)),
        [](void* gui, void* record) { static_cast<gui_object*>(gui)->ringing_expired(static_cast<gui_call*>(record)); },
        this, &*call);
    // The no-answer time in whole seconds, at most what a timer holds.
    const int no_answer_s = ev == "time" ? capped_digits_value(rt, longest_timer_seconds) : -1;
    // A negative value starts no timer, so the call rings on without redirection; a time of "20"
    // redirects after 20000 ms. Zero was refused above, except for a "vip" caller during do not
    // disturb.
    if (no_answer_s >= 0) {
        call->timer.callback(
            no_answer_s * 1000,
            [](void* gui, void* record) {
                static_cast<gui_object*>(gui)->no_answer_timeout(static_cast<gui_call*>(record));
            },
            this, &*call);
    }
    // On the other screens a redraw is enough here, as on_stack_command calls update_mode
    // afterwards. A settings screen stays, so its ring must be started below.
    if (!is_setting_mode(mode)) {
        draw();
        return;
    }
    // Over a conversation the waiting call sounds as on the call's own
    // screen, in the call's audio, which the ringer's path would take away.
    const list_gui_call::iterator talking = find_call2(0, 2);
    if (talking != calls.end()) {
        synthesizer(call_sound(talking), handsfree, headset_present, audio_path);
        return;
    }
    // The ringer's audio path is chosen before the sound starts. Kind 4 is the one for which
    // send_ringer considers the Alert-Info.
    ringer_audio_path();
    synthesizer(4, handsfree, headset_present, audio_path);
}

// An intercom call: answered at once, or refused. A record made for a
// refused intrusion is hung up and removed at once, so that no record
// stays behind looking like a call being dialled.
bool gui_object::admit_intrusion(const str& a1, const str& a2, const str& a4) {
    const str ev = get_setting(setting_id::redirect_event);
    const str rt = get_setting(setting_id::redirect_time);
    const bool cw = get_setting(setting_id::call_waiting) != "off";
    // An idle phone accepts even with call waiting off. Do not disturb refuses without the
    // exception that admit_ring makes for "vip" callers.
    const bool accepted = ((call_waiting_allowed && cw) || mode == mode_idle) && !dnd && mode != mode_calling &&
                          mode != mode_incoming && mode != mode_dial && mode != mode_transfer && ev != "all" &&
                          !(ev == "time" && rt.compare_sensitiv("0"));
    if (!accepted) {
        redirect_call(a1, str(ev == "all" ? "unconditional" : "user-busy"));
        update_fkey_leds(0);
        return false;
    }
    // A call in state 0, 1 or 2 still rules out the intrusion, and no record is then made; it
    // shares the "unknown" answer with a failed new_call.
    const bool busy = find_call3(1, 0, 2) != calls.end();
    const list_gui_call::iterator call = busy ? calls.end() : new_call(a1.value(), -1, str(), str());
    if (call == calls.end()) {
        redirect_call(a1, str("unknown"));
        update_fkey_leds(0);
        return false;
    }
    stack_command("ACKS", a1, str(call->call_id, 0));
    call->remote = a2;
    call->local_uri = a4;
    call->direction = 0;
    add_call_record(received_records, call->remote, call->local_uri, call->icon);
    accept(call);
    // The audio path is set before the connected screen is entered. On return the INTRUDE branch
    // of on_stack_command sets the call's state and notes the answer.
    audio_path_for_call();
    set_mode(mode_connected);
    return true;
}

void gui_object::start_call_from_outside(const str& a1, const str& a2, const str& a4, const str& a5) {
    // Each way through sends exactly one START_CALL_RESULT to the request's id, and the positive
    // one only once a record exists.
    if (mode != mode_idle) {
        stack_command("START_CALL_RESULT", a1, str("486 Busy"));
        return;
    }
    // The call gets an id of its own, as a dialled one: the request's
    // record keeps the dialog of the request, where the progress of the
    // call is reported (start_info) and which CLOSE ends once the call has
    // its final answer, the call going on.
    next_call_id++;
    const list_gui_call::iterator call = new_call(next_call_id, -1, a2, a4);
    if (call == calls.end()) {
        stack_command("START_CALL_RESULT", a1, str("486 Busy"));
        return;
    }
    stack_command("START_CALL_RESULT", a1, str("202 Accepted"));
    hold_other_calls(calls.end());
    call->state = 6;
    // This link lets later STATE events report the call's progress to the request, since the call
    // itself runs under another id.
    call->start_info = a1;
    edit_text = a5;
    cursor = 0;
    handsfree = !off_hook;
    note_last_key(str());
    set_mode(mode_dial);
}

// Shared by the remote "talk" command and automatic answering: the user did not press a key, so a
// tone can announce that the line is open.
void gui_object::answer_now(list_gui_call::iterator call) {
    answer(call, -1);
    if (is_true(get_setting(setting_id::auto_connect_indication)))
        synthesizer(15, handsfree, headset_present, audio_path);
}

// ---- key map ----------------------------------------------------------------------

void gui_object::read_keymap(list_gui_call::iterator call, const str& text) {
    const xml_element root(text, true);
    // A document with another root leaves the present key map untouched.
    if (root.name() != "key_mapping") return;
    gui_call& c = *call;
    // All three keys are reset first, so a key that the new document leaves out does not keep its
    // old label.
    for (int i = 0; i < 3; i++) {
        c.keymap_labels[i] = str();
        remote_softkeys[i] = 10;
    }
    str content = root.content();
    // Noted before the loop, because xml_next_element takes each element out of the content.
    const bool empty = content.strip_whitespace(str(" \t\r\n")).is_empty();
    // Skipped elements count too: only the first three are looked at, whether they are usable or
    // not.
    for (int taken = 0; taken < 3 && !content.is_empty(); taken++) {
        const str piece = xml_next_element(content);
        const xml_element child(piece, true);
        const str name = child.get_attribute(str("name"));
        if (child.name() != "key" || child.get_attribute(str("type")) != "image" ||
            child.get_attribute(str("encoding")) != "base64" || name.length() != 2)
            continue;
        // The second character of the name picks the slot: "F2" gives '2' - '1' = 1. The first
        // character is not checked, and digits outside 1 to 3 are skipped.
        const int slot = name.at(1) - '1';
        if (slot < 0 || slot > 2) continue;
        c.keymap_labels[slot] = utils::base64_decode(child.text());
        c.keymap_values[slot] = child.get_attribute(str("map"));
    }
    // An empty key_mapping switches the call's map off. One that has content switches it on even
    // if none of its keys was usable.
    if (empty) {
        c.keymap_active = 0;
        keymap_flag = 0;
    } else {
        c.keymap_active = 1;
        apply_call_keymap(c);
    }
}
