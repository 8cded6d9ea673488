// The editing rules the screens share: dial and function keys, multi-tap
// letters, insertion with the dial plan's dial-at-once rule, UTF-8 lengths,
// the cursor mark, and the fixed-width IP address editor of the set-up
// wizard with its plausibility checks.
#include "app/phone.h"
#include "foundation/regex.h"
#include "ui/core/gui_object.h"

namespace {

// Characters of each digit key in tap order.
const char* const multitap_rows[10] = {
    " _0", ".@1,?!-_/():;&%*#+<=>$[]", "abc2", "def3", "ghi4", "jkl5", "mno6", "pqrs7$", "tuv8", "wxyz9",
};

// Four parts of three places with dots at 3, 7 and 11, so part n starts at 4 * n. The editing
// below relies on this fixed layout of 15 characters.
const str ip_blank_form("0  .0  .0  .0  ");

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A stop of the IP form: a digit, or a blank right after a digit.
bool is_stop(const str& form, int i) {
    // The blank after a digit is where the next digit can be typed: in "10 " all three places are
    // stops, in "1  " only the first two.
    const char c = form.at(i);
    return is_digit(c) || (c == ' ' && i > 0 && is_digit(form.at(i - 1)));
}

// Without a stop to the left the cursor stays where it is.
int stop_before(const str& form, int cursor) {
    for (int i = cursor - 1; i >= 0; i--)
        if (is_stop(form, i)) return i;
    return cursor;
}

// Without a stop to the right this gives the form's length, one past the last place, where
// edit_ip_key accepts no digit.
int stop_after(const str& form, int cursor) {
    for (int i = cursor + 1; i < form.length(); i++)
        if (is_stop(form, i)) return i;
    return form.length();
}

// The four part values of a dotted text (missing parts are 0).
void parts_of(const str& text, int part[4]) {
    for (int i = 0; i < 4; i++) part[i] = text.get_field(i, '.').value();
}

// Address a against mask m: neither the broadcast nor the network address
// of the subnet, and not a loopback address.
bool plausible(const int a[4], const int m[4]) {
    const int o0 = a[0] | m[0], o1 = a[1] | m[1], o2 = a[2] | m[2], o3 = a[3] | m[3];
    if (o0 == 255 && o1 == 255 && o2 == 255 && o3 == 255) return false;
    if (o0 == 255 && o1 == 255 && o2 == 255 && o3 == m[3]) return false;
    if (o3 == 0) return false;
    if (o0 == 127) return false;
    return true;
}

}  // namespace

bool gui_object::is_dial_key(const str& key) {
    if (key.length() != 1) return false;
    const char c = key[0];
    return is_digit(c) || c == '#' || c == '*' || c == '.';
}

// Accepts P1 and P3 to P6 in either case; P2 is not a function key.
bool gui_object::is_fkey(const str& key) {
    if (key.length() != 2 || (key[0] != 'P' && key[0] != 'p')) return false;
    const int n = key.substr(1, 1).value();
    return n == 1 || n == 3 || n == 4 || n == 5 || n == 6;
}

// The key numbers do not follow the index order: P1, P6, P3, P4, P5 are 0 to 4. Other
// two-character keys also give 4, so is_fkey has to be asked first. A name of another length gives
// 999, which is no usable index.
int gui_object::fkey_index(const str& key) {
    if (key.length() != 2) return 999;
    switch (key.substr(1, 1).value()) {
    case 1:
        return 0;
    case 6:
        return 1;
    case 3:
        return 2;
    case 4:
        return 3;
    default:
        return 4;
    }
}

// The setting holds the type and the value separated by a blank; this is the first field and
// fkey_value the second.
str gui_object::fkey_type(int index) const { return get_indexed_setting(setting_id::fkey, index).get_field(0, ' '); }

str gui_object::fkey_value(int index) const {
    return get_indexed_setting(setting_id::fkey, index).get_field(1, ' ');
}

str gui_object::multitap(const str& key, int count, bool capitals) {
    const char first = key.at(0);
    // Keys that are not digits use the row of key 0.
    const char* row = multitap_rows[is_digit(first) ? first - '0' : 0];
    const int length = static_cast<int>(__builtin_strlen(row));
    // Taps wrap around the row: key 2 has four characters, so count 5 gives index 1, the "b".
    const int at = count < 0 ? 0 : count % length;
    char c = row[at];
    if (capitals && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return str(c, 1);
}

// Inserts a key at the cursor and sets dial_text. Returns 1 if a dial plan rule asks for dialling
// at once, otherwise 0. The time and name of the previous key are only read here, so the caller
// has to keep them up to date.
int gui_object::edit_insert(int key_sec, int key_usec, const str& key, int completion) {
    if (input_mode == 1 || input_mode == 2) {
        const long long d = (static_cast<long long>(key_sec) - last_key_sec) * 1000 + (key_usec - last_key_usec) / 1000;
        // The same key again within a second replaces the letter just typed: pressing 2 twice
        // gives "a" and then "b" in its place.
        if (d < 1000 && key == last_key) {
            const int guess = guess_number;
            // Erases the previous letter by way of the back key. The class name is needed because
            // the parameter key hides the method. guess_number is saved around the call, so that
            // with completion on the erasing does not change it.
            gui_object::key(str("F_BACK"), 1);
            if (completion) guess_number = guess;
            tap_count++;
        } else {
            tap_count = 0;
        }
    } else {
        tap_count = 0;
    }
    const str insert = (input_mode == 1 || input_mode == 2) ? multitap(key, tap_count, input_mode == 2) : key;
    edit_text = edit_text.substr(0, cursor) + insert + edit_text.substr(cursor, -1);
    cursor += insert.length();

    const int line = current_line();
    const str domain = get_indexed_setting(setting_id::user_host, line + 1);
    for (const str& rule : lines[line].dial_plan) {
        const str result = regex_substitute(edit_text, rule, domain);
        // An empty result means that the rule does not apply.
        if (result.is_empty()) continue;
        // The rule's own first character is the separator of its fields. A rule that applies but
        // lacks the "d" flag does not end the search.
        const str flags = rule.get_field(2, rule.at(0));
        if (flags.find(str("d")) >= 0) {
            dial_text = result;
            return 1;
        }
    }
    dial_text = completion ? complete_number(edit_text, guess_number, 0) : edit_text;
    return 0;
}

// Tells the length from the first byte. The tests run from the longest form down, since a longer
// lead byte also passes the shorter tests: 0xF0 would match 0xE0 as well. A stray continuation
// byte such as 0x80 counts as one, an empty text as 0.
int utf8_sequence_length(const str& text) {
    if (text.is_empty()) return 0;
    const unsigned char b = static_cast<unsigned char>(text[0]);
    if ((b & 0xFC) == 0xFC) return 6;
    if ((b & 0xF8) == 0xF8) return 5;
    if ((b & 0xF0) == 0xF0) return 4;
    if ((b & 0xE0) == 0xE0) return 3;
    if ((b & 0xC0) == 0xC0) return 2;
    return 1;
}

// Walks the sequences from the start and returns the byte length of the last one: 2 for an "a"
// followed by a two-byte letter, 0 for an empty text.
int gui_object::utf8_backspace(const str& text) {
    int at = 0, step = 0;
    while (at < text.length()) {
        step = utf8_sequence_length(text.substr(at, -1));
        at += step;
    }
    return step;
}

// The cursor counts bytes, so it moves back by the whole sequence that was removed. False means
// that there was nothing before it.
bool gui_object::erase_before_cursor() {
    if (cursor <= 0) return false;
    const int n = utf8_backspace(edit_text.substr(0, cursor));
    edit_text = edit_text.substr(0, cursor - n) + edit_text.substr(cursor, -1);
    cursor -= n;
    return true;
}

// Puts the byte under the cursor between the marks 0x0e and 0x0f, which the display takes as
// inverse video on and off. At the end of the text a blank is marked, so the cursor remains
// visible.
str gui_object::mark_cursor(const str& text, int position) {
    const str under = position < text.length() ? text.substr(position, 1) : str(" ");
    return text.substr(0, position) + str('\x0e', 1) + under + str('\x0f', 1) + text.substr(position + 1, -1);
}

str gui_object::ip_edit_text(const str& address) {
    str form;
    for (int i = 0; i < 4; i++) {
        str part = address.get_field(i, '.').strip_whitespace(str(" "));
        if (part.is_empty()) part = str("0");
        if (i) form += ".";
        form += (part + str("  ")).substr(0, 3);
    }
    return form;
}

// The plain dotted form: the entry's fixed three places per number leave
// leading zeros ("198.051.100.020"), which the phone's own Contact, the
// pages' links and the daemon's sockets (inet_aton) would read as octal.
str gui_object::ip_from_edit_text(const str& form) {
    str address;
    for (int i = 0; i < 4; i++) {
        if (i) address += ".";
        const str part = form.get_field(i, '.').strip_whitespace(str(" \t\r\n"));
        // The count stops before the last character, so "000" becomes "0" and not an empty part.
        int zeros = 0;
        while (zeros < part.length() - 1 && part[zeros] == '0') zeros++;
        address += part.substr(zeros, -1);
    }
    return address;
}

// Changes the form and the cursor in place. The form keeps its length and dots whatever the key;
// keys not handled here change nothing.
void gui_object::edit_ip_key(const str& key, str& form, int& cursor) {
    if (key == "LEFT" || key == "F_LEFT" || key == "F_DLEFT") {
        cursor = stop_before(form, cursor);
    } else if (key == "RIGHT" || key == "F_RIGHT" || key == "F_DRIGHT") {
        cursor = stop_after(form, cursor);
    } else if (key == "#" || key == "*") {
        // Jumps to the next part: from cursor 1 the dot at 3 is found and the cursor goes to 4. In
        // the last part there is no further dot and the cursor stays.
        const int dot = form.substr(cursor, -1).find(str("."));
        if (dot >= 0) cursor = stop_after(form, cursor + dot);
    } else if (key == "F_BACK") {
        cursor = stop_before(form, cursor);
        // Rounds down to the start of the part: cursor 9 gives 8.
        const int start = cursor / 4 * 4;
        if (start + 3 > form.length() || cursor - start >= 3) return;
        str part = form.substr(start, 3);
        const int at = cursor - start;
        // The rest of the part moves left and a blank fills its end, so the dots keep their
        // places. With the cursor at 1 in "192", the 1 goes and "92 " remains.
        part = part.substr(0, at) + part.substr(at + 1, -1) + str(" ");
        if (part.compare_sensitiv("   ")) part = str("0  ");
        form = form.substr(0, start) + part + form.substr(start + 3, -1);
    } else if (key == "CLEAR" || key == "F_CLEAR") {
        form = ip_blank_form;
        cursor = 0;
    } else if (key.is_number()) {
        if (cursor < 0 || cursor >= form.length() || form[cursor] == '.') return;
        // A digit overwrites the place under the cursor. If the result is no valid address the key
        // is ignored: a 9 after "25" would make 259, and a first part of 0 is refused as well.
        const str candidate = form.substr(0, cursor) + key + form.substr(cursor + 1, -1);
        if (candidate.length() != form.length() || !is_valid_ip(candidate)) return;
        form = candidate;
        cursor = stop_after(form, cursor);
    }
}

// Requires exactly four numeric parts from 0 to 255, the first of them not 0.
bool gui_object::is_valid_ip(const str& text) {
    const str set(".");
    if (text.get_field(0, set).value() == 0) return false;
    for (int i = 0; i < 4; i++) {
        const str part = text.get_field(i, set);
        // The overflow test comes before the comparisons, because a number too long for an int has
        // no usable value to compare.
        if (part.is_empty() || !part.is_number() || part.value_overflows() || part.value() >= 256 ||
            part.value() < 0)
            return false;
    }
    if (text.compare_sensitiv("0.0.0.0")) return false;
    return text.get_field(4, set).is_empty();
}

// Checks the entry against the stored netmask, while check_mask_entry checks a mask against the
// stored address; the value stored first thus limits what the other may be.
bool gui_object::check_address_entry(const str& text) const {
    if (!is_valid_ip(text) || text.compare_sensitiv("255.255.255.255")) return false;
    int a[4], m[4];
    parts_of(text, a);
    parts_of(get_setting(setting_id::netmask), m);
    // Refuses loopback, and everything from 224 up, where multicast and reserved addresses begin.
    if (a[0] >= 224 || a[0] == 127) return false;
    return plausible(a, m);
}

bool gui_object::check_mask_entry(const str& text) const {
    if (!is_valid_ip(text)) return false;
    int a[4], m[4];
    parts_of(get_setting(setting_id::ip_adr), a);
    parts_of(text, m);
    if (m[0] != 255) return false;
    // A last byte of 254 or 255 would leave no ordinary host addresses; 252 still leaves two and
    // passes.
    if (m[1] == 255 && m[2] == 255 && m[3] >= 253) return false;
    return plausible(a, m);
}
