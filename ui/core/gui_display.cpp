// The display: two lines of 24 cells sent as "DISPLAY ASCII" requests, only
// what changed and everything every 10 s; screens of a title over three soft
// keys; the soft-key vocabulary; the text input mode; the audio path of a
// call and of dialling.
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/clock.h"
#include "foundation/display_charset.h"
#include "foundation/text_conversion.h"
#include "ui/core/gui_object.h"
#include "ui/core/softkey_table.h"

namespace {

constexpr int columns = 24;
constexpr int full_refresh_ms = 10000;
constexpr char inverse_on = 14;
constexpr char inverse_off = 15;

// One DISPLAY ASCII request: the position, then CSeq, then the length.
void send_display(const str& column_row, const str& body) {
    phone* p = current_phone_or_null();
    if (!p) return;
    str text("DISPLAY ASCII LPCP/1.1\r\nPos: ");
    text += column_row;
    text += "\r\nCSeq: ";
    text += p->next_cseq();
    text += "\r\nContent-Length: ";
    text += str(body.length(), 0);
    text += "\r\n\r\n";
    text += body;
    p->send_lpcp(text);
}

// The marks (inverse video on and off) among the first 24 cells of a line.
int count_marks(const str& line) {
    int marks = 0;
    for (int i = 0; i < line.length() && i < columns + marks; i++) {
        if (line[i] == inverse_on || line[i] == inverse_off) marks++;
    }
    return marks;
}

// A line in display code, padded and cut to 24 cells plus its marks. An
// inverse mark left open at the end is closed, so that the daemon does not
// carry inverse video into the cells after it.
str display_line(const str& utf8) {
    str line = display_code_map(utf8_to_display(utf8), -1);
    const int marks = count_marks(line);
    line += str(' ', columns);
    line = line.substr(0, columns + marks);
    bool open = false;
    for (int i = 0; i < line.length(); i++) {
        if (line[i] == inverse_on) open = true;
        if (line[i] == inverse_off) open = false;
    }
    if (open) line += inverse_off;
    return line;
}

}  // namespace

void gui_object::display(const str& line1, const str& line2) {
    const clock_time now = clock_now();
    const long long since = (now.seconds - refresh_sec) * 1000LL + (now.microseconds - refresh_usec) / 1000;
    const bool full = since >= full_refresh_ms;
    if (full) {
        refresh_sec = static_cast<int>(now.seconds);
        refresh_usec = now.microseconds;
        send_display(str("0 0"), str('\f', 1));
    }
    const str l1 = display_line(line1);
    const str l2 = display_line(line2);

    if (full || !l1.compare_sensitiv(shown_line1)) {
        // A line with marks goes whole; so does the line after one, whose
        // bytes stood for other cells than the new line's.
        if (full || count_marks(l1) > 0 || count_marks(shown_line1) > 0) {
            send_display(str("0 0"), l1);
        } else {
            int first = 0;
            while (first < columns && l1.at(first) == shown_line1.at(first)) first++;
            int last = columns - 1;
            while (last > first && l1.at(last) == shown_line1.at(last)) last--;
            if (first < columns)
                send_display(str(first, 0) + str(" 0"), l1.substr(first, last - first + 1));
            else  // only marks beyond the cells changed
                send_display(str("0 0"), l1);
        }
    }
    if (full || !l2.compare_sensitiv(shown_line2)) send_display(str("0 1"), l2);
    shown_line1 = l1;
    shown_line2 = l2;
}

void gui_object::show_screen(const str& title, int k1, int k2, int k3, const str& second_line) {
    if (!second_line.is_empty()) {
        display(title, second_line);
        return;
    }
    set_softkeys(k1, k2, k3);
    const str l1 = softkey_label(k1), l2 = softkey_label(k2), l3 = softkey_label(k3);
    int p1 = 4 - l1.length() / 2;
    if (p1 < 0) p1 = 0;
    const int p2 = 12 - l2.length() / 2;
    int p3 = 20 - l3.length() / 2;
    if (l2.length() >= 8) {
        if (l1.length() >= 7 && p1 > 0) p1--;
        if (l3.length() >= 7 && p3 + l3.length() < columns) p3++;
    }
    // Labels written over 24 blanks, later ones over earlier ones; a label
    // that reaches past the line is cut.
    char cells[columns];
    for (char& c : cells) c = ' ';
    const str* labels[3] = {&l1, &l2, &l3};
    const int starts[3] = {p1, p2, p3};
    for (int k = 0; k < 3; k++) {
        for (int i = 0; i < labels[k]->length(); i++) {
            const int at = starts[k] + i;
            if (at >= 0 && at < columns) cells[at] = (*labels[k])[i];
        }
    }
    display(title, str(cells, columns));
}

void gui_object::set_softkeys(int k1, int k2, int k3) {
    softkey1 = k1;
    softkey2 = k2;
    softkey3 = k3;
}

str gui_object::key_name(int code) {
    if (code < 1 || code > softkey_count) return str();
    return str(softkey_table[code - 1].name);
}

str gui_object::softkey_label(int code) const {
    if (code < 1 || code > softkey_count) return str();
    const softkey_row& row = softkey_table[code - 1];
    return row.fixed ? str(row.fixed) : translate_display(row.text_id, language);
}

void gui_object::init_input_mode() {
    const str mode_text = get_setting(setting_id::edit_alpha_mode);
    if (mode_text.compare_sensitiv("abc"))
        input_mode = 1;
    else if (mode_text.compare_sensitiv("ABC"))
        input_mode = 2;
    else
        input_mode = 0;
    if (is_true(get_setting(setting_id::block_url_dialing))) input_mode = 0;
}

void gui_object::show_input_mode() {
    settings_store* s = current_settings();
    if (!s) return;
    const char* text = input_mode == 1 ? "abc" : input_mode == 2 ? "ABC" : "123";
    s->set(setting_id::edit_alpha_mode, str(text), false);
}

void gui_object::toggle_input_mode() {
    input_mode = input_mode == 0 ? 1 : input_mode == 1 ? 2 : input_mode == 2 ? 0 : 1;
    show_input_mode();
}

int gui_object::audio_path_for_call() {
    if (use_headset()) {
        audio_path = 1;
        handsfree = 0;
        return 1;
    }
    audio_path = off_hook ? 2 : 0;
    handsfree = !off_hook;
    return handsfree;
}

void gui_object::audio_path_for_dialing() {
    if (use_headset()) {
        audio_path = 1;
        handsfree = 0;
    } else if (is_true(get_setting(setting_id::disable_speaker))) {
        audio_path = 2;
        handsfree = 0;
    } else {
        audio_path = 0;
        handsfree = 1;
    }
}
