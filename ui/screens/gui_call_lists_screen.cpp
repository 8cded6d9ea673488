// The call-list screen (mode 1): choose the dialled, missed or received
// list, step through its entries one per line, open four detail pages of an
// entry, call it back, take its number into the dial screen, save it to the
// phone book or delete it.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "sip/message/url_text.h"
#include "ui/core/gui_object.h"

namespace {

// Shows the call records and acts on them, driven by two numbers: lists_list is 0 for the choice
// of a list and 1 to 3 for dialled, missed and received, and lists_view is 0 for the entry line
// and 1 to 4 for its detail pages. Each list keeps its own position, and current_list_entry turns
// lists_list into that list and position for drawing and keys alike. draw_lists picks the picture
// from these values, and key_lists changes them, moves or erases the entry, or hands over to
// another mode. A timer of one minute starts on entry and again with each key.
constexpr int screen_ms = 60000;

const str line_of_blanks(' ', 24);

// A detail page's title: label, blank, value, cut to 22 cells, then a blank
// and the right arrow.
str detail_line(const str& label, const str& value) {
    // The 24 blanks fill up a short value, so the arrow always lands in the 24th cell: a label of
    // 3 and a value of 4 characters make 8 with the blank between, and 14 more are taken from the
    // padding.
    return (label + str(" ") + value + line_of_blanks).substr(0, 22) + str(" ") + str(static_cast<char>(26), 1);
}

bool has_slash_inside(const str& date) { return date.find(str("/")) > 0; }

// A text shorter than n gives an empty result, not a negative length.
str without_last(const str& text, int n) { return text.substr(0, text.length() - n > 0 ? text.length() - n : 0); }

str last_four(const str& text) { return text.substr(text.length() > 4 ? text.length() - 4 : 0, -1); }

}  // namespace

// A default iterator means "no entry", and list is null only when no list is chosen. Callers that
// find an entry may therefore use list without testing it.
list_call_list_entry::iterator gui_object::current_list_entry(list_call_list_entry*& list) {
    switch (lists_list) {
    case 1:
        list = &dialed_records;
        return dialed_pos;
    case 2:
        list = &missed_records;
        return missed_pos;
    case 3:
        list = &received_records;
        return received_pos;
    default:
        list = nullptr;
        return list_call_list_entry::iterator();
    }
}

// ---- entering and leaving ---------------------------------------------------

void gui_object::enter_lists() {
    list_call_list_entry* list = nullptr;
    // A position left from an earlier visit is kept; only an unset one moves to the first entry.
    if (current_list_entry(list) == list_call_list_entry::iterator() && list) {
        if (lists_list == 1) dialed_pos = dialed_records.begin();
        if (lists_list == 2) missed_pos = missed_records.begin();
        if (lists_list == 3) received_pos = received_records.begin();
    }
    cursor = 0;
    screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this);
}

void gui_object::leave_lists() { screen_timer.clear(); }

// ---- drawing ------------------------------------------------------------------

void gui_object::draw_list_entry(list_call_list_entry::iterator entry) {
    str time_now, today;
    format_date(time_now, today);
    // The entry line drops the first character of the stored time; the time page shows it whole.
    const str time = entry->time.substr(1, -1);
    str when;
    // The last four characters of a date are taken as the year. Today's call shows the time alone,
    // one of this year the date without the year, an older one everything. With a slash the
    // separator goes too: 12/31/2024 loses five characters and leaves 12/31.
    if (entry->date == today)
        when = time;
    else if (last_four(entry->date) == last_four(today))
        when = without_last(entry->date, has_slash_inside(entry->date) ? 5 : 4) + str(" ") + time;
    else
        when = entry->date + str(" ") + time;
    // Only the party scrolls with cursor; the date and time before it stay in place.
    const str title = when + str(static_cast<char>(5), 1) + str(" ") + party_text(entry->remote).substr(cursor, -1);
    show_screen(title, 45, 0, 7, str());
}

void gui_object::draw_list_time(list_call_list_entry::iterator entry) {
    str time_now, today;
    format_date(time_now, today);
    str value;
    if (entry->date == today)
        value = entry->time;
    else if (last_four(entry->date) == last_four(today))
        value = without_last(entry->date, has_slash_inside(entry->date) ? 4 : 5) + str(" ") + entry->time;
    else
        value = entry->date + str(" ") + entry->time;
    show_screen(detail_line(translate_display(156, language), value.substr(cursor, -1)), 9, 50, 7, str());
}

void gui_object::draw_lists() {
    list_call_list_entry* list = nullptr;
    const list_call_list_entry::iterator entry = current_list_entry(list);
    const bool has_entry = entry != list_call_list_entry::iterator();
    const str no_data = translate_display(153, language);
    // The list menu appears only with neither a list nor a page chosen. A detail page opened
    // without an entry shows the "no data" text, as an empty list does.
    if (!has_entry) {
        if (lists_view == 0 && lists_list == 0)
            show_screen(translate_display(149, language), 47, 48, 49, str());
        else
            show_screen(no_data, 0, 0, 2, str());
    } else if (lists_view == 0) {
        draw_list_entry(entry);
    } else if (lists_view == 3) {
        draw_list_time(entry);
    } else {
        // "To:" is the party called: the remote of a dialled call, our own
        // address for calls that came in; "From:" the other way round.
        const bool dialled = lists_list == 1;
        str label, value;
        if (lists_view == 1) {
            label = translate_display(159, language);
            value = party_text(dialled ? entry->remote : entry->local_uri).substr(cursor, -1);
        } else if (lists_view == 2) {
            label = translate_display(160, language);
            value = party_text(dialled ? entry->local_uri : entry->remote).substr(cursor, -1);
        } else if (lists_list == 2) {
            label = translate_display(158, language);
            value = str(entry->count, 0);
        } else {
            label = translate_display(157, language);
            value = entry->duration.substr(cursor, -1);
        }
        show_screen(detail_line(label, value), 9, 50, 7, str());
    }
    // Path 3 keeps the two flags as passed. The 0 is still weighed against the calls in
    // synthesizer, so drawing this screen does not close the audio of a call.
    synthesizer(0, handsfree, headset_present, 3);
}

// ---- keys -----------------------------------------------------------------------

int gui_object::key_lists(const str& key) {
    screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this);
    list_call_list_entry* list = nullptr;
    list_call_list_entry::iterator entry = current_list_entry(list);
    const bool has_entry = entry != list_call_list_entry::iterator();
    // Moves the position of the chosen list.
    const auto set_position = [this](list_call_list_entry::iterator to) {
        if (lists_list == 1) dialed_pos = to;
        if (lists_list == 2) missed_pos = to;
        if (lists_list == 3) received_pos = to;
    };

    // Each press goes back one level: detail page, entry line, choice of list, then out of the
    // screen.
    if (key == "CANCEL" || key == "F_CANCEL") {
        if (lists_view >= 1 && lists_view <= 4)
            lists_view = 0;
        else if (lists_list != 0)
            lists_list = 0;
        else
            update_mode(1);
        return 1;
    }
    if (key == "CLEAR" || key == "F_CLEAR" || key == "F_DELETE" || key == "F_CLOSE") {
        if (lists_view >= 1 && lists_view <= 4) {
            if (has_entry) {
                // The stored position refers to the erased entry and must be replaced at once. It
                // moves to the following entry, or to the first when the last was erased.
                const list_call_list_entry::iterator next = list->erase(entry);
                set_position(next == list->end() ? list->begin() : next);
            }
            lists_view = 0;
        } else if (has_entry) {
            const list_call_list_entry::iterator next = list->erase(entry);
            set_position(next == list->end() ? list->begin() : next);
        } else if (lists_list != 0) {
            lists_list = 0;
        } else {
            update_mode(1);
        }
        return 1;
    }
    // With a list chosen this key saves the entry through the F_ADD_PHONEBOOK branch; only from
    // the list menu does it open the phone book.
    if (key == "F_ADR_BOOK") {
        if (lists_list == 0) {
            tbook_pos = tbook_records.begin();
            phonebook_view = phonebook_new = phonebook_step = 0;
            set_mode(mode_phonebook);
        } else {
            key_lists(str("F_ADD_PHONEBOOK"));
        }
        return 0;
    }
    if (key == "ENTER" || key == "SPEAKER" || key == "OFFHOOK") {
        // The handset lifted here takes a ringing call as ENTER does.
        if (!answer_ringing(key == "SPEAKER" ? key : str("ENTER")) && has_entry) {
            // OFFHOOK counts as ENTER; SPEAKER keeps its word, so that the
            // call goes to the loudspeaker.
            const call_list_entry chosen = *entry;
            dial_number(key == "SPEAKER" ? key : str("ENTER"), chosen.remote, chosen.local_uri);
        }
        return 0;
    }
    if (key == "RIGHT" || key == "F_DRIGHT" || key == "LEFT") {
        const bool forward = key != "LEFT";
        if (lists_view >= 1 && lists_view <= 4) {
            // The pages form a ring: RIGHT on page 4 gives 1 and LEFT on page 1 gives 4. Neither
            // table leads from a page back to 0, so the arrows never leave the detail pages.
            static const int next[5] = {0, 2, 3, 4, 1};
            static const int previous[5] = {0, 4, 1, 2, 3};
            lists_view = forward ? next[lists_view] : previous[lists_view];
            return 1;
        }
        if (!has_entry) return 0;
        // The entries form a ring too, stepping from the last to the first and back.
        list_call_list_entry::iterator to = entry;
        if (forward) {
            ++to;
            if (to == list->end()) to = list->begin();
        } else {
            to = entry == list->begin() ? list->last() : --to;
        }
        set_position(to);
        return 1;
    }
    if (key == "F_RIGHT" || key == "F_LEFT") return 0;
    if (key == "REDIAL") {
        update_mode(1);
        return 1;
    }
    if (key == "F_NEXT_WIN" || key == "F_DETAILS") {
        lists_view = 1;
        return 1;
    }
    // Choosing a list starts at its first entry each time, unlike enter_lists, which keeps the old
    // position.
    if (key == "F_LIST_MISSED" || key == "F_LIST_TAKEN" || key == "F_LIST_DIALED") {
        if (key == "F_LIST_MISSED") {
            lists_list = 2;
            missed_pos = missed_records.begin();
        } else if (key == "F_LIST_TAKEN") {
            lists_list = 3;
            received_pos = received_records.begin();
        } else {
            lists_list = 1;
            dialed_pos = dialed_records.begin();
        }
        return 1;
    }
    if (key == "F_EDIT") {
        if (!has_entry) return 0;
        const str remote = entry->remote;
        // The number is used up even when new_call yields no call and the key ends without effect.
        next_call_id++;
        const list_gui_call::iterator call = new_call(next_call_id, -1, str(), str());
        if (call == calls.end()) return 0;
        call->state = 6;
        // With the handset lifted the new call stays off the loudspeaker. The text, and the cursor
        // at its end, are set before the mode changes, so the dial screen starts with them.
        handsfree = off_hook ? 0 : 1;
        edit_text = remote;
        cursor = edit_text.length();
        note_last_key(str());
        set_mode(mode_dial);
        return 1;
    }
    if (key == "F_ADD_PHONEBOOK") {
        str display_name, url, params;
        if (has_entry) parse_contact(entry->remote, display_name, url, params, 0);
        // Without an entry, or when no address comes out of its remote text, nothing is saved, but
        // the screen is left all the same.
        if (!url.is_empty()) add_phonebook_entry(display_name, url, str(), str("none"));
        update_mode(1);
        return 1;
    }
    if (is_fkey(key)) {
        // The timer restarted at the top is stopped again, so this screen's timeout cannot fire
        // after the function key has taken over.
        screen_timer.clear();
        return fkey_pressed(key);
    }
    return 0;
}
