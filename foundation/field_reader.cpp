// Fields of a text in one pass.
#include "foundation/field_reader.h"

namespace {

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

}  // namespace

field_reader::field_reader(const str& text, char separator) : text(text), separator(separator), quoted(true) {}

field_reader::field_reader(const str& text, const str& separators)
    : text(text), separators(separators), quoted(false) {}

bool field_reader::separates(char c) const { return quoted ? c == separator : str::one_of(c, separators); }

int field_reader::following(int at) const {
    const int len = text.length();
    // Up to `scanned_to` the field holds neither its closing quote nor a
    // separator: the scan goes on from there.
    int i = scanned_to;
    if (quoted && text[at] == '"') {
        while (i < len && text[i] != '"') i++;
        if (i >= len) return -1;
        i++;
    } else {
        while (i < len && !separates(text[i])) i++;
    }
    if (i >= len) return -1;
    while (i < len && separates(text[i])) i++;
    return i < len ? i : -1;
}

bool field_reader::next(str& field) {
    if (done) return false;
    if (start < 0) {
        int i = 0;
        while (i < text.length() && separates(text[i])) i++;
        start = i < text.length() ? i : -1;
    } else {
        start = following(start);
    }
    if (start < 0) {
        done = true;
        field = str();
        return false;
    }
    const int len = text.length();
    int i = start;
    const bool in_quotes = quoted && text[i] == '"';
    if (in_quotes) i++;
    // The character form ends a field at a line end too.
    const char end = in_quotes ? '"' : separator;
    int j = i;
    if (quoted)
        while (j < len && text[j] != end && !is_line_end(text[j])) j++;
    else
        while (j < len && !separates(text[j])) j++;
    scanned_to = j;
    field = text.substr(i, j - i);
    return true;
}

str field_reader::next() {
    str field;
    next(field);
    return field;
}

str field_reader::rest() const { return start < 0 ? str() : text.substr(start, text.length() - start); }
