// The user interface's call records and the two screens shown while no call
// is in progress: the idle screen (mode 25: date, clock, registration and
// status marks, missed calls, soft keys, alarm) and "Ethernet Cable
// Unplugged" (mode 24).
#include "app/lpcp_request.h"
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/file_access.h"
#include "ui/core/gui_object.h"

namespace {

// Keeps the list of calls that the screens search by state, id or line, and draws the idle screen
// once a second. enter_idle resets what the last call left behind and starts tick_timer; idle_tick
// draws and re-arms it until leave_idle stops it. A draw splits the local time, lets idle_title
// build the left part of the title and then chooses between alarm tone, message tone and none.
// key_idle turns a key into a new call, a pickup, a dialed mailbox or a change of screen. Whoever
// starts a call raises next_call_id before passing it to new_call.
constexpr int tick_ms = 1000;
// A failed read counts as 0 kB, which is below this limit and therefore also shows the low memory
// mark.
constexpr int low_memory_kb = 500;

// Free memory in kB from /proc/meminfo (0 when it cannot be read).
int free_memory_kb() {
    const str info = read_file(str("/proc/meminfo"));
    const str separators(" \t\r\n");
    // Counts blank-separated fields to reach the MemFree value. When MemTotal: comes first, its
    // number and unit and the MemFree: label fill fields 1 to 3, so the value is field 4. The
    // older layout starts with a table of totals (a header of 6 fields, Mem: with 6 numbers, Swap:
    // with 3), which moves the same value to field 21.
    const int field = info.get_field(0, separators) == "MemTotal:" ? 4 : 21;
    return info.get_field(field, separators).value();
}

// For these types key_idle ignores F_REGS, so the identities screen cannot be opened with that
// key.
bool phone_type_without_identities(const str& type) {
    return type == "drux720-H323" || type == "drux610-H323" || type == "drux615-H323";
}

}  // namespace

// ---- call records -------------------------------------------------------------

list_gui_call::iterator gui_object::new_call(int call_id, int line, const str& text1, const str& text2) {
    gui_call call;
    const clock_time now = clock_now();
    call.start_sec = static_cast<int>(now.seconds);
    call.start_usec = now.microseconds;
    // A line given by the caller is hung up first and then taken over. With a negative line,
    // line_for_call chooses from the two texts, and any negative answer is stored as -1.
    if (line >= 0) {
        hangup_line(line);
        call.line = line;
    } else {
        const int chosen = line_for_call(text1, text2);
        call.line = chosen < 0 ? -1 : chosen;
    }
    call.state = 6;
    call.call_id = call_id;
    call.direction = 2;
    call.identity = current_line();
    // The record is in the list before the stack hears of the call, so a search by this id finds
    // it from then on.
    const list_gui_call::iterator made = calls.push_back(call);
    stack_command("OFFHOOK", str(call_id, 0));
    return made;
}

int gui_object::count_calls(int state) const {
    int n = 0;
    for (const gui_call& c : calls)
        if (c.state == state) n++;
    return n;
}

list_gui_call::iterator gui_object::find_call(int state) { return find_call3(state, state, state); }

// Runs through the whole list and keeps the latest match, whereas find_call stops at the first.
// Like the other searches it returns calls.end() when nothing matches, so compare before
// dereferencing.
list_gui_call::iterator gui_object::find_last_call(int state) {
    list_gui_call::iterator found = calls.end();
    for (auto it = calls.begin(); it != calls.end(); ++it)
        if (it->state == state) found = it;
    return found;
}

list_gui_call::iterator gui_object::find_call2(int state1, int state2) { return find_call3(state1, state2, state2); }

list_gui_call::iterator gui_object::find_call3(int state1, int state2, int state3) {
    for (auto it = calls.begin(); it != calls.end(); ++it)
        if (it->state == state1 || it->state == state2 || it->state == state3) return it;
    return calls.end();
}

list_gui_call::iterator gui_object::find_call_by_id(int call_id) {
    for (auto it = calls.begin(); it != calls.end(); ++it)
        if (it->call_id == call_id) return it;
    return calls.end();
}

list_gui_call::iterator gui_object::find_call_on_line(int line) {
    for (auto it = calls.begin(); it != calls.end(); ++it)
        if (it->line == line) return it;
    return calls.end();
}

void gui_object::clear_pickup_info() {
    pickup_from = str();
    pickup_to = str();
    pickup_call_id = str();
}

// ---- mode 24: "Ethernet Cable Unplugged" -----------------------------------------

int gui_object::key_unplugged(const str&) { return 0; }

void gui_object::draw_unplugged() {
    show_screen(translate_display(292, language), 0, 0, 0, str());
    // Passes 3 in place of the current audio_path, which itself stays unchanged.
    synthesizer(0, handsfree, headset_present, 3);
}

void gui_object::enter_unplugged() {}

void gui_object::leave_unplugged() {}

// ---- mode 25: idle ------------------------------------------------------------

void gui_object::enter_idle() {
    settings_store* s = current_settings();
    conference = 0;
    if (s) s->set_bool(setting_id::mute, false, false);
    handsfree = 0;
    return_mode = mode_idle;
    edit_text = str();
    // No call is held now; end() keeps the member from pointing at a record of an earlier call.
    held_call = calls.end();
    active_fkey = str();
    hangup_pending = 0;
    hold_pending = 0;
    call_waiting_allowed = 1;
    // An identity chosen for one outgoing call lasts only until the phone is idle again; then the
    // active line applies.
    if (s) s->set(setting_id::outgoing_identity, get_setting(setting_id::active_line), false);
    connected_text = str();
    tick_timer.call<gui_object, &gui_object::idle_tick>(tick_ms, this);
    hold_reminder_timer.clear();
    auto_answer_timer.clear();
    key_timer.clear();
    // A completion that is ready takes the user straight on to its own screen. Otherwise a
    // subscription survives the return to idle only if it runs in the background.
    if (completion_ready)
        set_mode(mode_completion_wait);
    else if (!completion_subscription.is_empty() && !completion_background)
        unsubscribe_call_completion();
    rtp_reset();
}

void gui_object::leave_idle() {
    if (get_setting(setting_id::headset_device) == "none") headset_present = 0;
    tick_timer.clear();
}

void gui_object::idle_tick() {
    draw();  // a notice in place of the screen stays
    // Re-armed after each draw, which keeps the clock, its blinking separator and the alarm check
    // going.
    tick_timer.call<gui_object, &gui_object::idle_tick>(tick_ms, this);
}

str gui_object::idle_title(int year, int month, int day, int hour, int minute) {
    // Missed calls replace the date and all status marks until key_idle resets the count.
    if (missed_count >= 1) return translate_display(110, language) + str(missed_count, 0);

    str date;
    // draw_idle passes year 0 when the time cannot be split, which fails this test and gives
    // "--/--". For 7 March the result is "3/7" in US format and "7.3." otherwise.
    if (year >= 2003 && year <= 2099 && month >= 1 && month <= 12 && day >= 1 && day <= 31) {
        if (is_true(get_setting(setting_id::date_us_format)))
            date = str(month, 0) + str("/") + str(day, 0);
        else
            date = str(day, 0) + str(".") + str(month, 0) + str(".");
        date_valid = 1;
    } else {
        date = str("--/--");
        // date_valid makes the log entry appear once per spell of bad dates; without it the tick
        // would write one every second.
        if (date_valid) {
            str d = str(day, 0) + str(".") + str(month, 0) + str(".") + str(year, 0);
            str t = str(hour, 2) + str(":") + str(minute, 2);
            debug_log(3, "Invalid Date: %s Time: %s", d.c_str(), t.c_str());
            date_valid = 0;
        }
    }

    const str mark = any_line_registered() ? str() : str(" NR");
    str status;
    // Only one status fits, so the order is the priority: low memory, do not disturb, background
    // completion, a pending update, then redirection or the line's desktop text.
    if (free_memory_kb() < low_memory_kb) {
        status = str(" LoMem");
    } else if (dnd) {
        status = str(" ") + translate_display(108, language);
    } else if (!completion_subscription.is_empty() && completion_background) {
        status = str(" ") + translate_display(291, language);
    } else if (!firmware_url.is_empty() || !bootloader_url.is_empty()) {
        status = str(" ") + translate_display(286, language);
    } else {
        const str redirect = get_setting(setting_id::redirect_event);
        const gui_line& line = lines[current_line()];
        // Timed redirection with a time of 0 counts the same as redirecting everything.
        if (redirect == "all" || (redirect == "time" && get_setting(setting_id::redirect_time).value() == 0))
            status = str(" ") + translate_display(109, language);
        else if (!line.uri.is_empty() && line.desktop_type == "text/plain")
            status = str(" ") + line.desktop;
    }
    // The name appears only when there is nothing to report. The idle text goes before the user
    // name, cut to 8 characters: "Reception" on 7 March gives "7.3. (Receptio)".
    if (mark.is_empty() && status.is_empty()) {
        const int active = get_setting(setting_id::active_line).value();
        str name = get_indexed_setting(setting_id::user_idle_text, active);
        if (name.is_empty()) name = get_indexed_setting(setting_id::user_name, active);
        if (name.is_empty()) return date;
        return date + str(" (") + name.substr(0, 8) + str(")");
    }
    return date + status + mark;
}

void gui_object::draw_idle() {
    long long local = 0;
    int ms = 0;
    local_time(local, ms, clock());
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!split_time(local, year, month, day, hour, minute, second)) year = 0;
    // split_time counts months from 0, while idle_title expects 1 to 12.
    month += 1;

    str title;
    bool pickup_shown = false;
    // A pickup offer needs both parties and takes the place of title, clock and soft keys.
    if (!pickup_from.is_empty() && !pickup_to.is_empty()) {
        display(translate_display(160, language) + str(" ") + party_text(pickup_from),
                translate_display(159, language) + str(" ") + party_text(pickup_to));
        pickup_shown = true;
    } else {
        title = idle_title(year, month, day, hour, minute);
        // Even seconds show a colon and odd ones a blank, so the separator blinks with the tick.
        const char separator = second % 2 == 0 ? ':' : ' ';
        str clock_text;
        if (is_true(get_setting(setting_id::time_24_format))) {
            clock_text = str(" ") + str(hour, 2) + str(separator, 1) + str(minute, 2);
        } else {
            // Hours 0 and 12 both read 12, as 12AM and 12PM; hour 13 becomes 1PM.
            const int dial = hour % 12 == 0 ? 12 : hour % 12;
            clock_text =
                str(" ") + str(dial, 0) + str(separator, 1) + str(minute, 2) + str(hour < 12 ? "AM" : "PM");
        }
        // The clock is never cut, the title is. With " 09:05" taking 6 characters, the title is
        // padded or cut to 18, making 24 in total.
        const int room = 24 - clock_text.length();
        const str line1 = (title + str(' ', room)).substr(0, room) + clock_text;
        // Even where do not disturb is barred, the key stays while it is switched on, so that the
        // user can switch it off. key_idle applies the same test.
        const int f1 = (is_true(get_setting(setting_id::no_dnd)) && !dnd) ? 0 : 43;
        const int f2 = mwi.empty() ? 22 : !mwi.front().text.is_empty() ? 107 : 24;
        show_screen(line1, f1, f2, 21, str());
    }

    // The alarm setting is stored as typed, without the blank that the
    // time text begins with: both are compared with leading blanks trimmed.
    str now_text, date_text;
    format_date(now_text, date_text);
    const str blanks(" ");
    const str alarm = get_setting(setting_id::alarm).strip_whitespace(blanks);
    if (!alarm.is_empty() && alarm == now_text.strip_whitespace(blanks)) {
        show_screen(pickup_shown ? str() : title, 0, 69, 0, str());
        synthesizer(5, handsfree, headset_present, audio_path);
        // Leaves before mwi_new is cleared, so the tone for a new message waits until the alarm
        // time has passed.
        return;
    }
    int tone = 0;
    if (mwi.empty())
        mwi_timer.clear();
    else if (mwi_new)
        tone = 12;
    synthesizer(tone, handsfree, headset_present, audio_path);
    // Tone 12 is requested in one draw per new message, not again with each tick.
    mwi_new = 0;
}

int gui_object::key_idle(const str& key) {
    // Any key counts as having seen the missed calls, so the date returns to the title.
    missed_count = 0;
    init_input_mode();
    const str preselection = get_setting(setting_id::preselection_nr);

    if (key == "OFFHOOK" || key == "SPEAKER" || key == "F_SPKR_ON") {
        // With a preselection number, lifting the handset dials it at once. Without one, an empty
        // call record is made and the dial screen opens for input.
        if (!preselection.is_empty()) {
            edit_text = preselection;
            dial_number(key, edit_text, outgoing_uri());
        } else {
            edit_text = str();
            cursor = 0;
            note_last_key(str());
            next_call_id++;
            new_call(next_call_id, -1, str(), str());
            if (key != "OFFHOOK") audio_path_for_dialing();
            set_mode(mode_dial);
        }
        return 1;
    }
    if (key == "CANCEL" || key == "F_CANCEL") {
        // One press undoes one thing: the pickup offer first, and a further press the completion
        // subscription.
        if (!pickup_from.is_empty()) {
            clear_pickup_info();
            return 1;
        }
        if (!completion_subscription.is_empty()) {
            unsubscribe_call_completion();
            return 1;
        }
        return 0;
    }
    if (key == "ENTER" || key == "KEY_F_OK") {
        if (!pickup_from.is_empty() && !pickup_to.is_empty()) {
            next_call_id++;
            list_gui_call::iterator call = new_call(next_call_id, -1, str(), str());
            call->local_uri = outgoing_uri();
            call->remote = pickup_to;
            call->line = line_for_call(str(), str());
            pickup(call, pickup_call_id);
            // Must come after pickup, which still needs pickup_call_id.
            clear_pickup_info();
        }
        return 0;
    }
    if (is_dial_key(key)) {
        next_call_id++;
        new_call(next_call_id, -1, str(), str());
        audio_path_for_dialing();
        // In input modes 1 and 2 the key passes through multitap; otherwise the key itself is the
        // first character.
        edit_text = (input_mode == 1 || input_mode == 2) ? multitap(key, 0, input_mode == 2) : key;
        cursor = utf8_backspace(edit_text);
        // The preselection goes in front and the cursor, set above for the bare text, moves to the
        // end: "0" and key 5 give "05" with cursor 2.
        if (!preselection.is_empty()) {
            edit_text = preselection + edit_text;
            cursor = edit_text.length();
        }
        note_last_key(key);
        set_mode(mode_dial);
        return 0;
    }
    if (key == "RIGHT" || key == "LEFT" || key == "FUNCTION") {
        menu_page = 0;
        redirect_time_pending = 0;
        set_mode(mode_menu);
    } else if (key == "REDIAL" || key == "F_REDIAL") {
        lists_list = 1;
        lists_view = 0;
        set_mode(mode_lists);
    } else if (key == "F_DND") {
        if (!(is_true(get_setting(setting_id::no_dnd)) && !dnd)) {
            onoff_kind = 0;
            set_mode(mode_dnd_question);
        }
    } else if (key == "F_DRUX" || key == "MENU") {
        set_mode(mode_menu);
    } else if (key == "F_ADR_BOOK") {
        tbook_pos = tbook_records.begin();
        phonebook_new = phonebook_view = phonebook_step = 0;
        set_mode(mode_phonebook);
    } else if (key == "F_MESSAGE") {
        if (mwi.empty()) return 1;
        // An entry without text is a voicemail notification and is dialed directly; one with text
        // opens the mailbox screen.
        if (mwi.front().text.is_empty())
            dial_mailbox(key);
        else
            set_mode(mode_mailbox);
        return 1;
    } else if (key == "F_REGS") {
        if (!phone_type_without_identities(get_setting(setting_id::phone_type))) {
            identity_state = identity_line = 0;
            set_mode(mode_identities);
        }
    } else if (key == "F_CALL_LIST") {
        lists_list = lists_view = 0;
        set_mode(mode_lists);
    } else if (key == "F_SPEED_DIAL") {
        next_call_id++;
        new_call(next_call_id, -1, str(), str());
        audio_path_for_dialing();
        edit_text = str();
        cursor = 1;
        note_last_key(key);
        set_mode(mode_dial);
    } else if (is_fkey(key)) {
        active_fkey = key;
        return fkey_pressed(key);
    }
    return 0;
}
