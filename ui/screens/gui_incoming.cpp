// The incoming call (mode 9): the caller on the title line with the ringer,
// answered by ENTER, the hook or the loudspeaker key, refused by "Deny" or
// refused and put on the deny list by "Deny All"; and the text that names a
// party on every screen.
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "sip/message/url_text.h"
#include "ui/core/gui_object.h"

namespace {

// Handles a ringing call, which is a record in state 3, from its display to its answer or refusal.
// The key and draw methods look the call up afresh with find_call(3), because it may have gone in
// the meantime, and cope with finding none. Answering holds the other calls, records the caller,
// sets the audio path and accepts. A redraw timer runs from enter_incoming to leave_incoming,
// while ringing_expired refuses a call that rang too long. party_text turns a SIP address into the
// text shown, guided by display_method.
constexpr int redraw_ms = 10000;

}  // namespace

int gui_object::key_incoming(const str& key) {
    if (key == "CANCEL" || key == "F_DENY") {
        reject_incoming();
        return 1;
    }
    if (key == "CLEAR") {
        // Same effect as CANCEL, but the result is 0 instead of 1.
        key_incoming(str("CANCEL"));
        return 0;
    }
    if (key == "F_DENYALL") {
        // The caller is read while the call is still in the list; the refusal follows at the end.
        // An address that yields no URL is refused without a deny entry.
        const list_gui_call::iterator call = find_call(3);
        if (call != calls.end()) {
            str display, url, params;
            parse_contact(call->remote, display, url, params, 0);
            if (!url.is_empty()) add_phonebook_entry(display, url, str(), str("deny"));
        }
        return key_incoming(str("F_DENY"));
    }
    if (key == "ENTER" || key == "OFFHOOK" || key == "SPEAKER") {
        const list_gui_call::iterator call = find_call(3);
        if (call != calls.end()) {
            hold_other_calls(call);
            add_call_record(received_records, call->remote, call->local_uri, call->icon);
            if (key == "ENTER") {
                // With no call in state 1 the path is chosen afresh. Otherwise it stays, except
                // that a usable headset takes over when the handset is on the hook and the path is
                // not 0.
                if (find_call(1) == calls.end())
                    audio_path_for_call();
                else if (!off_hook && audio_path != 0 && headset_usable()) {
                    audio_path = 1;
                    handsfree = 0;
                }
                accept(call);
            } else {
                accept(call);
                // These keys name the device themselves: OFFHOOK gives path 2 without handsfree,
                // SPEAKER path 0 with it.
                audio_path = key == "OFFHOOK" ? 2 : 0;
                handsfree = key == "OFFHOOK" ? 0 : 1;
            }
        }
        update_mode(0);
        return 0;
    }
    if (key == "RIGHT" || key == "LEFT" || key == "F_VOLUME") {
        // Makes the volume screen come back to the ringing call.
        return_mode = mode_incoming;
        volume_item = volume_item_for_path();
        set_mode(mode_volume);
        return 0;
    }
    if (is_fkey(key)) return fkey_pressed(key);
    return 0;
}

void gui_object::draw_incoming() {
    const list_gui_call::iterator call = find_call(3);
    if (call == calls.end()) {
        // The call has already gone: blank title and tone 0, not the ringing tone 4.
        show_screen(str(), 0, 0, 2, str());
        synthesizer(0, handsfree, headset_present, audio_path);
        return;
    }
    show_screen(party_text(call->remote), is_true(get_setting(setting_id::deny_all_feature)) ? 15 : 0, 0, 14, str());
    synthesizer(4, handsfree, headset_present, audio_path);
}

void gui_object::enter_incoming() {
    // Each ringing call ends by its own timer (ringing_expired): the screen
    // keeps only its redraw tick.
    incoming_timer2.call<gui_object, &gui_object::incoming_tick>(redraw_ms, this);
}

void gui_object::leave_incoming() {
    // Cleared so that the next call does not inherit this one's ringer hosts.
    alert_info_host = str();
    ringer_url_host = str();
    incoming_timer2.clear();
}

void gui_object::ringing_expired(gui_call* record) {
    // The pointer may outlive its record, so it is only compared with addresses in the list and
    // never dereferenced. A call no longer in state 3 is left alone.
    list_gui_call::iterator call = calls.begin();
    while (call != calls.end() && &*call != record) ++call;
    if (call == calls.end() || call->state != 3) return;
    debug_log(2, "Call id=%d not answered in the ringing time\n", call->call_id);
    reject_ringing(call);
    draw();
}

void gui_object::incoming_tick() {
    draw();  // a notice in place of the screen stays
    incoming_timer2.call<gui_object, &gui_object::incoming_tick>(redraw_ms, this);
}

// ---- party text ----------------------------------------------------------------

str gui_object::party_text(const str& address) {
    str display, url, contact_params;
    parse_contact(address, display, url, contact_params, 0);
    str scheme, user, host, port, params, headers;
    parse_url(url, scheme, user, host, port, params, headers);
    const str own_host = get_indexed_setting(setting_id::user_host, current_line() + 1);
    // A party on the current identity's own host is shown by user alone: user 40 on that host
    // reads "40".
    const bool own = !host.is_empty() && own_host == host;
    const bool phone_number = get_param(params, str("user"), ';').compare_sensitiv("phone");
    const str number_text = own ? user : (host.is_empty() || user.is_empty()) ? url : user + str("@") + host;

    // A URL marked user=phone holds a telephone number, so the host is dropped; method 1 first
    // tries the display name.
    if (display_method != 1 && phone_number)
        return user;
    switch (display_method) {
    case 1:
        if (!display.is_empty() && !display.compare_sensitiv("\"\"")) {
            if (!display.is_number()) return display;
            // A display name that is just a number says little, so the phonebook may supply a
            // better one; failing that, the number stays.
            const str name = phonebook_lookup(own ? user : address_text(url));
            return name.is_empty() ? display : name;
        }
        if (phone_number) return user;
        {
            // Without a display name the fallbacks run from phonebook name to bare user, then to
            // the URL if a part is missing, and last to the full address.
            const str name = phonebook_lookup(user.is_empty() ? url : user);
            if (!name.is_empty()) return name;
        }
        if (own) return user;
        if (user.is_empty() || host.is_empty() || user == host) return url;
        return address;
    case 2:
        return number_text;
    case 3: {
        // Name and number together; if neither the address nor the phonebook has a name, the
        // number stands alone.
        const str name = display.is_empty() ? phonebook_lookup(user) : display;
        return name.is_empty() ? number_text : name + str(" ") + number_text;
    }
    default:
        return address;
    }
}
