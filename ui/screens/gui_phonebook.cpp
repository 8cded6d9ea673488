// The phone book: up to 100 entries ordered by name, each kept in the
// indexed settings tn_ (name), tu_ (number), tk_ (reading) and tc_ (contact
// type) under one slot; the operations the other screens and the web pages
// call; and the phone-book screen (mode 3) with its letter search and the
// two-step editing of name and number.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

namespace {

constexpr int screen_ms = 60000;
constexpr int lookup_delay_ms = 500;

// Where a new entry of that name goes: before the first entry whose name
// sorts after it, so that equal names keep their order of insertion.
list_phonebook_entry::iterator place_for(list_phonebook_entry& book, const str& name) {
    // Both load_phonebook and add_phonebook_entry insert through this. With Anna, Bob and Carl in
    // the list, a second Bob goes in front of Carl, behind the first Bob; a name that sorts after
    // none of them goes to the end.
    for (auto it = book.begin(); it != book.end(); ++it)
        if (it->name > name) return it;
    return book.end();
}

// A number as the name look-up compares it: without a leading "+" or "0".
str stripped(const str& number) {
    // One character is removed at most: "+4930" becomes "4930", but "0049" becomes "049". A lone
    // "+" or "0" leaves an empty text, which phonebook_lookup has to sort out.
    const char c = number.at(0);
    return (c == '+' || c == '0') ? number.substr(1, -1) : number;
}

// A match at the very start has position 0, hence the test for >= 0 and not > 0.
bool contains(const str& text, const str& part) { return text.find(part) >= 0; }

const str form_trim(" \t\r\n");

}  // namespace

// ---- the stored phone book --------------------------------------------------

void gui_object::store_phonebook_entry(const str& name, const str& number, int index, const str& reading,
                                       const str& contact_type) {
    // The index is the entry's slot in the settings, not its place in the sorted list. Without a
    // settings store nothing is written, and the caller is not told.
    settings_store* s = current_settings();
    if (!s) return;
    s->set_indexed(setting_id::tn_, index, name, false);
    s->set_indexed(setting_id::tu_, index, number, false);
    s->set_indexed(setting_id::tk_, index, reading, false);
    s->set_indexed(setting_id::tc_, index, contact_type, false);
}

// The number identifies an entry: adding one that is already in the book overwrites its name,
// reading and contact type under the same slot and also returns true. False means that nothing was
// added, because the number was empty or the book was full.
bool gui_object::add_phonebook_entry(const str& name, const str& number_text, const str& reading,
                                     const str& contact_type) {
    if (number_text.is_empty()) return false;
    // The scheme is taken off before comparing, so "sip:200" and "200" are the same entry.
    const str number = number_text.substr(0, 4) == "sip:" ? number_text.substr(4, -1) : number_text;
    // This search comes before the size check, so a known number can still be updated when the
    // book is full.
    for (phonebook_entry& e : tbook_records) {
        if (e.number != number) continue;
        e.name = name;
        e.reading = reading;
        e.contact_type = contact_type;
        store_phonebook_entry(e.name, e.number, e.index, e.reading, e.contact_type);
        return true;
    }
    // A full phone book keeps what it has: the new entry is refused rather
    // than pushing out an entry the user never chose to lose.
    if (tbook_records.size() >= list_limit) {
        str shown(number);
        debug_log(2, "Phone book full (%d entries): %s not added\n", tbook_records.size(), shown.c_str());
        return false;
    }
    // Takes the lowest free slot: with 0, 1 and 3 in use the new entry gets 2. The size check
    // above leaves fewer entries than slots, so a free one is found and the initial 0 is no
    // fallback in practice.
    int slot = 0;
    for (int candidate = 0; candidate < list_limit; candidate++) {
        bool taken = false;
        for (const phonebook_entry& e : tbook_records) taken = taken || e.index == candidate;
        if (!taken) {
            slot = candidate;
            break;
        }
    }
    store_phonebook_entry(name, number, slot, reading, contact_type);
    phonebook_entry entry;
    entry.name = name;
    entry.number = number;
    entry.index = slot;
    entry.reading = reading;
    entry.contact_type = contact_type;
    tbook_records.insert(place_for(tbook_records, name), entry);
    return true;
}

// Finds the entry by its slot, which stays the same when other entries are inserted or removed.
// Returns 1 if an entry was deleted and 0 if the slot was not in use.
int gui_object::delete_phonebook_entry(int index) {
    for (auto it = tbook_records.begin(); it != tbook_records.end(); ++it) {
        if (it->index != index) continue;
        // The screen's position must leave the entry before erase, which would make the iterator
        // invalid.
        if (tbook_pos == it) tbook_pos = tbook_records.end();
        tbook_records.erase(it);
        // The empty number marks the slot as free: load_phonebook skips it at the next start.
        store_phonebook_entry(str(), str(), index, str(), str("none"));
        return 1;
    }
    return 0;
}

void gui_object::clear_phonebook() {
    tbook_records.clear();
    // Clearing the list invalidates the old position, so it is set to the end of the empty list at
    // once.
    tbook_pos = tbook_records.end();
    settings_store* s = current_settings();
    if (s) s->load_defaults(str("phonebook"));
}

// Inserts into the list as it stands without emptying it, so it expects an empty one.
void gui_object::load_phonebook() {
    for (int i = 0; i < list_limit; i++) {
        phonebook_entry entry;
        entry.number = get_indexed_setting(setting_id::tu_, i);
        // Deleting leaves gaps between the slots, so an empty one is skipped and does not end the
        // loop.
        if (entry.number.is_empty()) continue;
        entry.name = get_indexed_setting(setting_id::tn_, i);
        entry.index = i;
        entry.reading = get_indexed_setting(setting_id::tk_, i);
        entry.contact_type = get_indexed_setting(setting_id::tc_, i);
        tbook_records.insert(place_for(tbook_records, entry.name), entry);
    }
    tbook_pos = tbook_records.begin();
}

str gui_object::phonebook_lookup(const str& number) const {
    if (number.is_empty()) return str();
    // An exact match anywhere in the book wins over a looser one, so the whole list is searched
    // for it first.
    for (const phonebook_entry& e : tbook_records)
        if (e.number == number) return e.name;
    // An empty text is contained in every other: a number that is only "+"
    // or "0", given or stored, names nobody.
    const str b = stripped(number);
    if (b.is_empty()) return str();
    for (const phonebook_entry& e : tbook_records) {
        const str a = stripped(e.number);
        // Either number may contain the other. A call from "+4930123" finds a stored "030123",
        // because "4930123" contains "30123". If several entries fit, the first in list order
        // gives the name.
        if (!a.is_empty() && (contains(b, a) || contains(a, b))) return e.name;
    }
    return str();
}

// Turns the imported rows into entries. The form says what each column means through "field0",
// "field1" and so on; a column with an unknown meaning gets 0 and is ignored. The number of
// columns comes from the first row.
void gui_object::edit_phonebook(const str& form) {
    if (phonebook_import.empty()) return;
    const int columns = phonebook_import.front().size();
    generic_list<int> meaning;
    for (int i = 0; i < columns; i++) {
        const str field = form.get_record_content(str("field") + str(i, 0), ':', form_trim);
        meaning.push_back(field == "name" ? 1 : field == "number" ? 2 : field == "reading" ? 3 : field == "contact_type" ? 4 : 0);
    }
    // The old book goes only after the import has proved not to be empty. Without "delete", the
    // rows are merged into the existing book by number.
    if (form.get_record_content(str("delete"), ':', form_trim) == "on") clear_phonebook();
    for (const list_str& row : phonebook_import) {
        str name, number, reading, contact_type;
        int c = 0;
        for (const int m : meaning) {
            // A row shorter than the first one keeps the cells it has; cells beyond the first
            // row's width are never read.
            if (c >= row.size()) break;
            const str& cell = *row.at(static_cast<unsigned>(c));
            // Several columns may form the name: "Ann" and "Lee" become "Ann Lee", in column
            // order. For the other meanings the last column wins.
            if (m == 1) name = name.is_empty() ? cell : name + str(" ") + cell;
            if (m == 2) number = cell;
            if (m == 3) reading = cell;
            if (m == 4) contact_type = cell;
            c++;
        }
        // A row with a name but no number passes this test and is then refused by
        // add_phonebook_entry.
        if (!name.is_empty() || !number.is_empty()) add_phonebook_entry(name, number, reading, contact_type);
    }
}

// ---- the phone-book screen (mode 3) -------------------------------------------

void gui_object::enter_phonebook() {
    // A position on an entry is kept. phonebook_step and phonebook_new are not reset here, because
    // draw_phonebook needs them to go on with an edit after the text entry.
    if (tbook_pos == tbook_records.end()) tbook_pos = tbook_records.begin();
    phonebook_view = 0;
    lookup_tag = lookup_result = lookup_url = str();
    lookup_pending = 0;
    phonebook_found = 0;
    // The directory look-up follows the completion setting here as in the
    // dial screen; the flag the dial screen left behind (cleared whenever it
    // was cancelled) must not decide it.
    guess_number = is_true(get_setting(setting_id::guess_number)) ? 1 : 0;
    screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this);
}

void gui_object::leave_phonebook() {
    screen_timer.clear();
    // A look-up still waiting for its delay must not start once the screen is gone.
    lookup_timer.clear();
}

// Second half of an edit: edit_text holds the finished name and must be saved before it is reused
// for the number. A new entry's name waits in phonebook_edit; an existing entry is renamed in the
// list at once, but reaches the settings only when draw_phonebook handles step 3.
void gui_object::edit_phonebook_number() {
    if (phonebook_new) {
        phonebook_edit.name = edit_text;
        edit_text = str();
    } else if (tbook_pos != tbook_records.end()) {
        tbook_pos->name = edit_text;
        edit_text = tbook_pos->number;
    }
    edit_title = translate_display(262, language);
    phonebook_step = 3;
    cursor = edit_text.length();
    input_mode = 0;
    edit_kind = 4;
    edit_return_mode = mode_phonebook;
    edit_setting = str();
    set_mode(mode_edit);
}

// Besides drawing, this carries the edit forward. Step 1 means that the name has been entered and
// the number comes next, step 3 that the number has been entered and the entry can be stored; step
// 0 is plain display.
void gui_object::draw_phonebook() {
    if (phonebook_step == 1) {
        // An empty name ends the edit without asking for a number.
        if (!edit_text.is_empty()) {
            edit_phonebook_number();
            return;
        }
        phonebook_step = 0;
        phonebook_new = 0;
    } else if (phonebook_step == 3) {
        bool added = true;
        if (phonebook_new) {
            added = add_phonebook_entry(phonebook_edit.name, edit_text, str(), str("none"));
        } else if (tbook_pos != tbook_records.end()) {
            // The number is set first so that add_phonebook_entry finds it in the list and takes
            // its update path instead of needing a free slot.
            tbook_pos->number = edit_text;
            if (!edit_text.is_empty()) add_phonebook_entry(tbook_pos->name, tbook_pos->number, str(), str("none"));
        }
        // Reset before the early return below, so that the next draw does not try to store the
        // entry again.
        phonebook_step = 0;
        phonebook_new = 0;
        if (!added) {
            show_screen(str("Phone book full"), 0, 0, 2, str());
            synthesizer(0, handsfree, headset_present, audio_path);
            return;
        }
    }
    // The directory's answer, until the next key.
    if (phonebook_found && !dial_text.is_empty()) {
        show_screen(str("\x05") + dial_text, 0, 0, 0, str());
        synthesizer(0, handsfree, headset_present, audio_path);
        return;
    }
    // Entries of the deny list are not shown here.
    while (tbook_pos != tbook_records.end() && tbook_pos->contact_type == "deny") ++tbook_pos;
    // The place after the last entry is a regular stop of the screen: F_EDIT starts a new entry
    // there.
    if (tbook_pos == tbook_records.end()) {
        show_screen(translate_display(264, language), 0, 9, 0, str());
    } else {
        const phonebook_entry& e = *tbook_pos;
        const str title = (phonebook_view == 2 || e.name.is_empty()) ? e.number : e.name;
        show_screen(title, 45, 9, 7, str());
    }
    synthesizer(0, handsfree, headset_present, audio_path);
}

void gui_object::phonebook_letter(const str& letter, int hash) {
    const char first = letter.at(0);
    for (auto it = tbook_records.begin(); it != tbook_records.end(); ++it) {
        const char c = it->name.at(0);
        // The second comparison accepts the lower-case form in ASCII: "B" (66) also finds "b"
        // (98). A name consisting of just that letter is not greater than it and is passed over.
        // Without a match the position stays.
        if (it->name > letter && (c == first || c == first + 32)) {
            tbook_pos = it;
            break;
        }
    }
    // Every "#" takes one line off the directory's answer, so repeated presses walk through it.
    // The number is the text before the first comma or, if that is empty, the rest: "200,Ann"
    // gives "200" and ",300" gives "300".
    if (hash && !lookup_result.is_empty()) {
        const str line = lookup_result.get_line(0, false);
        lookup_result = lookup_result.delete_line(0, false);
        dial_text = line.get_field(0, ',');
        if (dial_text.is_empty()) dial_text = line.get_rest(1, ',');
        phonebook_found = !dial_text.is_empty();
        draw();
        return;
    }
    if (lookup_pending || letter.is_empty()) return;
    lookup_letter = letter;
    // With a known directory address the look-up follows after half a second; otherwise the agent
    // is first asked for the line's proxy configuration.
    if (!lookup_url.is_empty()) {
        lookup_timer.call<gui_object, &gui_object::directory_lookup_address>(lookup_delay_ms, this);
    } else {
        phone* p = current_phone_or_null();
        if (p)
            p->agent.command(str("PROXY-CONFIG"), lines[current_line()].name, str(), str(), str(), str(), str());
    }
}

int gui_object::key_phonebook(const str& key) {
    const clock_time now = clock_now();
    screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this);
    if (is_fkey(key)) {
        screen_timer.clear();
        return fkey_pressed(key);
    }
    int result = 0;
    // Both flags are taken before phonebook_found is cleared, since the branches below depend on
    // what was on the display when the key was pressed.
    const bool on_entry = tbook_pos != tbook_records.end();
    // Any key ends the showing of a directory answer; ENTER dials it.
    const bool found = phonebook_found && !dial_text.is_empty();
    if (phonebook_found) result = 1;
    phonebook_found = 0;
    if (key == "CANCEL") {
        update_mode(1);
        result = 0;
    } else if (key == "ENTER" || key == "OFFHOOK" || key == "SPEAKER") {
        // A ringing call comes first; dialling happens only if there was none to answer.
        if (!answer_ringing(key) && (found || on_entry)) {
            const str number = found ? dial_text : tbook_pos->number;
            dial_number(key, number, outgoing_uri());
        }
        result = 0;
    } else if (key == "CLEAR" || key == "F_DELETE" || key == "F_CLEAR") {
        // On a directory answer the key only takes the answer away: the
        // entry behind it is not the one shown.
        if (on_entry && !found) {
            delete_phonebook_entry(tbook_pos->index);
            // delete_phonebook_entry has left the position at the end, so the display returns to
            // the first entry.
            tbook_pos = tbook_records.begin();
        }
        result = 1;
    } else if (key == "LEFT" || key == "F_DLEFT") {
        // LEFT and RIGHT run through a ring that includes the place after the last entry: LEFT
        // from the first entry goes there, and LEFT again to the last entry.
        if (!on_entry)
            tbook_pos = tbook_records.last();
        else if (tbook_pos == tbook_records.begin())
            tbook_pos = tbook_records.end();
        else
            --tbook_pos;
        phonebook_view = 0;
        result = 1;
    } else if (key == "RIGHT") {
        if (on_entry)
            ++tbook_pos;
        else
            tbook_pos = tbook_records.begin();
        phonebook_view = 0;
        result = 1;
    } else if (key == "F_NEXT_WIN" || key == "F_DRIGHT" || key == "F_DETAILS") {
        phonebook_view = phonebook_view == 2 ? 0 : 2;
        result = 1;
    } else if (key == "F_EDIT") {
        if (phonebook_step == 0) {
            if (on_entry) {
                edit_text = tbook_pos->name;
            } else {
                phonebook_new = 1;
                edit_text = str();
            }
            edit_title = translate_display(261, language);
            input_mode = 1;
            phonebook_step = 1;
            edit_kind = 4;
            cursor = edit_text.length();
            edit_return_mode = mode_phonebook;
            edit_setting = str();
            set_mode(mode_edit);
        }
    } else if (is_dial_key(key)) {
        const int hash = key == "#" && input_mode != 0;
        if (hash) input_mode = 2;
        // edit_text serves as scratch space here: edit_insert turns the key into a character, the
        // last one is taken as the search letter, and the text is emptied again.
        edit_text = str();
        cursor = 0;
        edit_insert(static_cast<int>(now.seconds), now.microseconds, key, 0);
        const str letter = edit_text.substr(edit_text.length() - 1, 1);
        edit_text = str();
        cursor = 0;
        phonebook_letter(letter, hash);
        result = 1;
    }
    last_key = key;
    // The clock is read again, so the time kept is that of the end of the handling, not of the
    // press. Function keys return earlier and leave last_key and its time unchanged.
    const clock_time later = clock_now();
    last_key_sec = static_cast<int>(later.seconds);
    last_key_usec = later.microseconds;
    return result;
}

