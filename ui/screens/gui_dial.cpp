// The dial screen (mode 6): the number being typed with its cursor, or a
// completion of it from the call lists, the phone book, the proxy or a
// directory server; the call is placed on ENTER, the hook, the loudspeaker
// key, the dial plan or the auto-dial time. Also the directory request of
// the phone book, the text-entry redraw timer and star-address dialling.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"
#include "web/webclient.h"

namespace {

// Keeps what was typed (edit_text, cursor) apart from what is shown and dialled (dial_text), which
// may be a completion containing the typed text at completion_offset. key_dial changes the entry
// and restarts the timers; the timeouts feed CANCEL or ENTER back into it, so they take the same
// path as real keys. complete_number searches the local lists first and then arranges a delayed
// request to the proxy or directory, whose reply reaches the screen through directory_reply_guess.
// leave_dial must stop the timers, as they would otherwise act on another mode.
constexpr int dial_ms = 60000;
constexpr int dial_hint_ms = 5000;
// Delay before a completion request, for the proxy and the directory alike.
constexpr int lookup_ms = 500;

// A directory value in a query: everything but unreserved characters is
// written as %XX, so a typed "&" or "#" cannot add or cut parameters.
str query_escape(const str& text) { return percent_escape(text, "-_.~"); }

// A candidate line of a directory reply: its first "," field, or what
// follows the first "," when that field is empty.
str candidate_of(const str& line) {
    // "100,Alice" gives "100", while ",Alice" gives "Alice".
    const str first = line.get_field(0, ',');
    return (first.is_empty() || line.at(0) == ',') ? line.get_rest(1, ',') : first;
}

// Takes the first line out of the text.
str take_line(str& text) { return text.cut_line(false); }

// The lower limit is 1 for the first field of an address and 0 for the others. The search for "-"
// also turns away a signed field whose value is in range, such as "-0".
bool is_decimal_byte(const str& field, int low) {
    return field.is_number() && !field.value_overflows() && field.value() >= low && field.value() <= 255 &&
           field.find(str("-")) < 0;
}

}  // namespace

str normalize_ip_fields(const str& text) {
    str out;
    for (int i = 0; i < 4; i++) {
        str field = text.get_field(i, '.').strip_whitespace(str(" \t\r\n"));
        // Leading zeros are skipped up to the last character, so "000" keeps one "0".
        int at = 0;
        while (at < field.length() - 1 && field[at] == '0') at++;
        field = field.substr(at, -1);
        if (field.is_empty() || field.compare_sensitiv("0")) field = str("0");
        if (i) out += '.';
        out += field;
    }
    return out;
}

str star_address_to_ip(const str& text) {
    const str star("*");
    if (!is_decimal_byte(text.get_field(0, star), 1)) return text;
    for (int i = 1; i < 4; i++)
        if (!is_decimal_byte(text.get_field(i, star), 0)) return text;
    str dotted = text;
    for (int i = 0; i < dotted.length(); i++)
        if (dotted[i] == '*') dotted.set_character(i, '.');
    return normalize_ip_fields(dotted);
}

void gui_line::set_uri(const str& address) { uri = address; }

// ---- keys ---------------------------------------------------------------------

void gui_object::arm_auto_dial_timer() {
    const str setting = get_setting(setting_id::auto_dial);
    // One of two timers is started: a positive setting, say 5, presses ENTER after 5000 ms,
    // otherwise the hint appears after dial_hint_ms.
    if (setting != "off" && setting.value() > 0)
        auto_dial_timer.call<gui_object, &gui_object::auto_dial_timeout>(setting.value() * 1000, this);
    else
        dial_idle_timer.call<gui_object, &gui_object::dial_hint_timeout>(dial_hint_ms, this);
}

int gui_object::key_dial(const str& key) {
    // Taken on arrival of the key and passed to edit_insert; the time stored for the next key is
    // read again at the end.
    const clock_time before = clock_now();
    // Each key gives the user another full minute before the entry is cancelled.
    dial_timer.call<gui_object, &gui_object::dial_timeout>(dial_ms, this);
    arm_auto_dial_timer();

    const auto clear_entry = [this] {
        edit_text = str();
        dial_text = str();
        cursor = 0;
        guess_number = 0;
    };
    // Dials the text on the screen, so a completion that is shown is dialled even if it was not
    // accepted with RIGHT.
    const auto dial = [this, &key] { dial_number(key, star_address_to_ip(dial_text), outgoing_uri()); };
    const auto cancel = [&] {
        clear_entry();
        hangup_state(6);
        update_mode(1);
        return 1;
    };
    const auto volume = [this] {
        return_mode = mode_dial;
        volume_item = handsfree ? 2 : 0;
        set_mode(mode_volume);
        return 0;
    };
    // Turns the shown completion into typed text. The cursor moves by the offset to stay on the
    // same character: "55" typed and "12355" shown, with cursor 2 and offset 3, gives cursor 5 and
    // offset 0.
    const auto accept_completion = [this] {
        if (!guess_number) return;
        edit_text = dial_text;
        cursor += completion_offset;
        guess_number = 0;
        completion_offset = 0;
    };

    int result = 0;
    bool insert_done = false;
    int complete = 0;
    if (key == "CANCEL" || key == "DISCONNECT") {
        result = cancel();
    } else if (key == "CLEAR" || key == "F_CLEAR") {
        clear_entry();
        result = 1;
    } else if (key == "ENTER") {
        // An empty entry is not dialled, and the return skips storing the key as last_key.
        if (dial_text.is_empty()) return 0;
        dial();
        result = 1;
    } else if (key == "OFFHOOK") {
        if (!dial_text.is_empty()) {
            dial();
        } else {
            audio_path = 2;
            handsfree = 0;
        }
        result = 1;
    } else if (key == "ONHOOK") {
        if (handsfree) return 0;
        result = cancel();
    } else if (key == "SPEAKER" || key == "F_SPKR_ON" || key == "F_SPKR_OFF") {
        // A number on the screen is dialled. With an empty entry the first press moves the audio
        // to the loudspeaker, and a press when it is already there cancels.
        if (!dial_text.is_empty()) {
            dial();
            result = 1;
        } else if (audio_path != 0) {
            audio_path = 0;
            result = 1;
        } else {
            result = cancel();
        }
    } else if (key == "RIGHT" || key == "LEFT") {
        if (dial_text.is_empty()) {
            result = volume();
        } else if (key == "RIGHT") {
            accept_completion();
            if (cursor + completion_offset < dial_text.length()) cursor++;
            result = 1;
        } else {
            // Moving left gives up the completion and goes back to the text as typed.
            guess_number = 0;
            if (cursor > 0) cursor--;
            completion_offset = 0;
            dial_text = edit_text;
            result = 1;
        }
    } else if (key == "F_RIGHT") {
        accept_completion();
        if (cursor + completion_offset < dial_text.length())
            cursor += utf8_sequence_length(dial_text.substr(cursor + completion_offset, -1));
        result = 1;
    } else if (key == "F_LEFT") {
        guess_number = 0;
        // Steps back over a whole UTF-8 character, where LEFT moves the cursor by one byte.
        if (cursor > 0) cursor -= utf8_backspace(edit_text.substr(0, cursor));
        completion_offset = 0;
        dial_text = edit_text;
        result = 1;
    } else if (key == "F_BACK") {
        if (erase_before_cursor()) {
            guess_number = 0;
            completion_offset = 0;
            dial_text = edit_text;
            result = 1;
        }
    } else if (key == "F_URLU" || key == "F_URLL" || key == "F_123" || key == "F_KANA") {
        tap_count = 0;
        toggle_input_mode();
        result = 1;
    } else if (key == "REDIAL") {
        clear_entry();
        lists_list = 1;
        lists_view = 0;
        set_mode(mode_lists);
        return 0;
    } else if (key == "MENU" || key == "FUNCTION") {
        result = 0;
    } else if (key == "*") {
        // In input modes 1 and 2 the key switches between them instead of typing a star. complete
        // then stays 0, so the switch cannot trigger dialling.
        if (input_mode == 1)
            input_mode = 2;
        else if (input_mode == 2)
            input_mode = 1;
        else
            complete = edit_insert(before.seconds, before.microseconds, key, 1);
        show_input_mode();
        insert_done = true;
        result = 1;
    } else if (key == "#") {
        // Types "#" in input mode 0. In the other modes it asks for the next completion after the
        // one shown.
        if (input_mode == 0)
            complete = edit_insert(before.seconds, before.microseconds, key, 1);
        else
            dial_text = complete_number(edit_text, 1, 1);
        insert_done = true;
        result = 1;
    } else if (is_dial_key(key)) {
        complete = edit_insert(before.seconds, before.microseconds, key, 1);
        insert_done = true;
        result = 1;
    } else if (is_fkey(key)) {
        const str type = fkey_type(fkey_index(key));
        // These two types are handed to fkey_pressed once the dialling call is hung up. For other
        // types the first press marks the key active and the second leaves the screen.
        if (type == "dest" || type == "orbit") {
            hangup_state(6);
            return fkey_pressed(key);
        }
        if (key == active_fkey) {
            hangup_state(6);
            update_mode(1);
        } else {
            active_fkey = key;
        }
        result = 1;
    }

    const clock_time after = clock_now();
    last_key = key;
    last_key_sec = static_cast<int>(after.seconds);
    last_key_usec = after.microseconds;
    // edit_insert reported the number as complete, so it is dialled as if ENTER had been pressed.
    // This comes after the key is stored, and the nested call then stores ENTER.
    if (insert_done && complete) return key_dial(str("ENTER"));
    return result;
}

// ---- drawing ----------------------------------------------------------------------

void gui_object::draw_dial() {
    const str mark(static_cast<char>(0x05), 1);
    // The cursor's place within the shown text, which starts completion_offset before the typed
    // part.
    const int p = cursor + completion_offset;
    const bool typed = dial_text == edit_text;
    // Beyond position 20 the text is shifted to keep the cursor in view: at p = 25 it is shown
    // from character 5 with the cursor at 20.
    str title;
    if (!typed)
        title = mark + dial_text;
    else if (p < 21)
        title = mark + mark_cursor(dial_text, p);
    else
        title = mark + mark_cursor(dial_text.substr(p - 20, -1), 20);

    if (dial_hint && !dial_text.is_empty()) {
        const str hint = translate_display(259, language);
        if (!typed) {
            // Cuts a long completion to 17 characters so that the hint can follow it.
            if (title.length() >= 18) title = title.substr(0, 17);
            title += str(" ") + hint;
        } else {
            if (p < 21)
                title = mark + dial_text.substr(0, cursor);
            else
                title = mark + dial_text.substr(p - 14, -1);
            title += str(" ") + hint;
            title = mark_cursor(title, cursor + 7);
        }
        // The hint lasts for one drawing; the next one shows the plain text again until the timer
        // sets the flag anew.
        dial_hint = 0;
    }

    int first = 0;
    if (!is_true(get_setting(setting_id::block_url_dialing))) first = input_mode == 0 ? 37 : input_mode == 1 ? 38 : 36;
    show_screen(title, first, 8, 7, str());

    int tone;
    // The order matters: an empty entry gets tone 1 whatever the settings say, unless the line is
    // in state 1. The later tests decide whether tone 11 may sound, and on the loudspeaker that
    // needs dtmf_speaker_phone.
    if (lines[current_line()].state != 1 && dial_text.is_empty())
        tone = 1;
    else if (!tone_flag)
        tone = 0;
    else if (audio_path == 0 && !is_true(get_setting(setting_id::dtmf_speaker_phone)))
        tone = 0;
    else
        tone = 11;
    synthesizer(tone, handsfree, headset_present, audio_path);
}

void gui_object::note_last_key(const str& key) {
    last_key = key;
    const clock_time now = clock_now();
    last_key_sec = static_cast<int>(now.seconds);
    last_key_usec = now.microseconds;
}

void gui_object::enter_dial() {
    // The setting is read again on each entry, because LEFT, erasing or accepting a completion
    // clears the flag.
    guess_number = is_true(get_setting(setting_id::guess_number)) ? 1 : 0;
    tap_count = 0;
    dial_text = complete_number(edit_text, guess_number, 0);
    dial_hint = 0;
    dial_fresh = 1;
    // Tag, result and address from an earlier visit are dropped, and clearing lookup_pending lets
    // a new request go out even if an old one went unanswered.
    lookup_tag = str();
    lookup_result = str();
    lookup_url = str();
    lookup_pending = 0;
    dial_timer.call<gui_object, &gui_object::dial_timeout>(dial_ms, this);
    arm_auto_dial_timer();
}

void gui_object::leave_dial() {
    completion_offset = 0;
    // A timer left running would press CANCEL or ENTER on the dial screen after it has been left.
    dial_timer.clear();
    dial_idle_timer.clear();
    auto_dial_timer.clear();
    edit_timer.clear();
    lookup_delay_timer.clear();
    lookup_timer.clear();
}

// ---- timers ------------------------------------------------------------------------

void gui_object::dial_timeout() {
    if (key_dial(str("CANCEL"))) draw();
}

void gui_object::auto_dial_timeout() {
    // With nothing typed, ENTER returns 0: there is no call and no redraw, but key_dial has
    // already started the timers again.
    if (key_dial(str("ENTER"))) draw();
}

void gui_object::dial_hint_timeout() {
    dial_hint = 1;
    draw();
}

void gui_object::edit_timer_expired() {
    if (mode == mode_edit && edit_kind == 8) show_last_char = 0;
    draw();
}

// ---- number completion ---------------------------------------------------------------

str gui_object::complete_number(const str& text, int enabled, int next) {
    // With next set, a record counts only if it sorts after the text now shown, so repeated "#"
    // moves on and duplicates of the shown entry are skipped.
    const auto candidate = [&](const str& shown) { return next == 0 || (!dial_text.is_empty() && dial_text < shown); };
    // One character would match too much, so the search starts at two.
    if (enabled && text.length() >= 2) {
        const list_call_list_entry* lists[] = {&dialed_records, &missed_records, &received_records};
        for (const list_call_list_entry* list : lists) {
            for (const call_list_entry& e : *list) {
                const int at = e.remote.find(text);
                if (at < 0) continue;
                // Set before the candidate is judged. If it is rejected, a later match or the
                // reset after the loops overwrites the value.
                completion_offset = at;
                if (candidate(e.remote)) return e.remote;
            }
        }
        for (const phonebook_entry& e : tbook_records) {
            const str shown = e.name + str(" <") + e.number + str(">");
            const int in_number = e.number.find(text);
            if (in_number >= 0) {
                // The number follows the name and " <", hence the 2: "12" found at 2 in "Bob
                // <5512>" gives 2 + 2 + 3 = 7.
                completion_offset = in_number + 2 + e.name.length();
                if (candidate(shown)) return shown;
            }
            const int in_name = e.name.find(text);
            if (in_name >= 0) {
                completion_offset = in_name;
                if (candidate(shown)) return shown;
            }
        }
    }
    // Past the last candidate the search starts over from the typed text. It repeats once at most,
    // since dial_text then equals text and this test fails.
    if (next == 1 && !dial_text.compare_sensitiv(text)) {
        dial_text = text;
        return complete_number(text, 1, 1);
    }
    completion_offset = 0;
    if (!lookup_pending && enabled && text.length() >= 2) {
        // Hands out the lines left from the last directory reply, one for each press, before
        // anything new is requested.
        if (next == 1 && !lookup_result.is_empty()) return candidate_of(take_line(lookup_result));
        // The request waits for lookup_ms, so its text is what has been typed by the time the
        // timer runs out.
        lookup_delay_timer.call<gui_object, &gui_object::request_completion>(lookup_ms, this);
        // Without a directory address the proxy configuration is requested; with one, the
        // directory is asked as well.
        if (lookup_url.is_empty())
            stack_command("PROXY-CONFIG", lines[current_line()].name);
        else
            lookup_timer.call<gui_object, &gui_object::directory_lookup_guess>(lookup_ms, this);
    }
    return text;
}

void gui_object::request_completion() {
    // The proxy and directory timers may both be running. The first to fire sets lookup_pending,
    // and the other then does nothing.
    if (lookup_pending) return;
    stack_command("COMPLETE", lines[current_line()].name, edit_text);
    lookup_delay_timer.clear();
    lookup_pending = 1;
}

// ---- directory ---------------------------------------------------------------------

str gui_object::directory_url(const str& kind) const {
    const int index = current_line() + 1;
    const str user = get_indexed_setting(setting_id::user_name, index);
    // The port is cut off, so "pbx:5061" is sent as "pbx".
    const str domain = get_indexed_setting(setting_id::user_host, index).get_field(0, ':');
    // The phone book clears its text once a key is taken: the letter it
    // looks up is kept aside for the request.
    const str typed = kind == "guess"           ? edit_text
                      : edit_text.is_empty()    ? lookup_letter
                                                : edit_text.substr(edit_text.length() - 1, 1);
    // User, domain, typed text and tag are escaped because they can hold any character. The tag is
    // the one from the last reply and is empty at first.
    return lookup_url + str("/post.htm?") + str("action=COMPLETE") + str("&") + str("user=") + query_escape(user) +
           str("&") + str("domain=") + query_escape(domain) + str("&") + query_escape(typed) + str("&") +
           str("lookup=") + kind + str("&") + str("max-hits=") + str("10") + str("&") + str("tag=") +
           query_escape(lookup_tag);
}

void gui_object::directory_lookup(const str& kind) {
    // One request at a time, and none until a directory address is known.
    if (lookup_pending || lookup_url.is_empty()) return;
    phone* p = current_phone_or_null();
    if (!p) return;
    str host, path;
    // Fills host and path and returns the TLS flag that is passed on to get.
    const int tls = webclient::split_url(directory_url(kind), host, path);
    p->web_client.get(host, path, str("GET"), str(), str("Accept: */*\r\n"), &gui_object::directory_reply_guess, this,
                      tls);
    lookup_timer.clear();
    lookup_pending = 1;
}

void gui_object::directory_lookup_guess() { directory_lookup(str("guess")); }

void gui_object::directory_lookup_address() { directory_lookup(str("address")); }

// Both kinds of request are answered here alike.
void gui_object::directory_reply_guess(void* context, const str&, const str&, int status, const str& body) {
    gui_object& gui = *static_cast<gui_object*>(context);
    // Cleared before the status is checked, so a failed request does not block the next one.
    gui.lookup_pending = 0;
    if (status < 200 || status > 299) return;
    str rest = body;
    // The first line carries the tag and the rest are candidates: "tag: 7" followed by "100,Alice"
    // stores "7" and offers "100".
    const str first = take_line(rest);
    gui.lookup_tag = first.get_record_content(str("tag"), ':', str(" \t"));
    gui.lookup_result = rest;
    // The phone book shows no completion of its own: its look-up's answer
    // is what it shows next, to be dialled with ENTER.
    const bool phone_book = gui.mode == mode_phonebook && gui.phonebook_step == 0;
    // On the dial screen the reply is used only while the plain typed text is shown, so it does
    // not replace a completion from the local lists. Lines not taken here stay in lookup_result
    // for "#".
    if ((phone_book || gui.dial_text.compare_sensitiv(gui.edit_text)) && !gui.lookup_result.is_empty()) {
        gui.dial_text = candidate_of(take_line(gui.lookup_result));
        if (phone_book) gui.phonebook_found = !gui.dial_text.is_empty();
        gui.draw();
    }
}
