// Taking text apart: lines, fields, records and pieces. Every result that is
// part of the text is a view on the same buffer.
#include "foundation/str.h"

#include "foundation/field_reader.h"

#include <cstring>

namespace {

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

bool in_set(char c, const str& set) { return str::one_of(c, set); }

}  // namespace

// Walks the lines of a text. A line end is CR LF, LF CR, a lone CR or a lone
// LF; with folding, a CR LF followed by a blank or tab continues the line.
class str_parser {
public:
    // Start of the line that follows the line starting at `pos`; the length
    // of the text when there is none.
    static int next_line_start(const char* p, int len, int pos, bool fold) {
        // The state tells which bytes of a line end have just been read; the first byte that does
        // not extend it starts the next line. In "a\r\n b\r\nc" with folding, the blank at 3 sets
        // the state back to none and the result is 7; without folding it is 3.
        enum { none, after_cr, after_lf, after_crlf, after_lfcr } state = none;
        for (int i = pos; i < len; i++) {
            const char b = p[i];
            switch (state) {
            case after_cr:
                if (b == '\n') {
                    state = after_crlf;
                    continue;
                }
                return i;
            case after_lf:
                if (b == '\r') {
                    state = after_lfcr;
                    continue;
                }
                return i;
            case after_crlf:
                if (fold && (b == ' ' || b == '\t')) {
                    state = none;
                    continue;
                }
                return i;
            // LF CR is complete, so even another LF starts a new line: "\n\r\n" is split at 2.
            case after_lfcr:
                return i;
            case none:
                break;
            }
            if (b == '\r')
                state = after_cr;
            else if (b == '\n')
                state = after_lf;
        }
        // A line end that closes the text starts no further line: "a\r\n" gives 3, its length.
        return len;
    }

    // Lines count from 0, and the length is returned when there are too few. The walk begins at
    // the start of the text on each call, so a loop over many lines does better to go on from its
    // last position, as get_record does.
    static int line_start(const str& s, int n, bool fold) {
        const int len = s.length();
        int pos = 0;
        for (int k = 0; k < n && pos < len; k++) pos = next_line_start(s.data(), len, pos, fold);
        return pos;
    }

    // The end of the text of a line from `p` to the next line's start `q`.
    static int trim_line_end(const str& s, int p, int q) {
        while (q > p && is_line_end(s[q - 1])) q--;
        // Stopping at p keeps an empty line from running back into the line before it: for
        // "a\r\n\r\nb" with p = 3 and q = 5 the result is 3.
        return q;
    }
};

// ---- lines -----------------------------------------------------------------

int str::first_letter_of_line(int n, bool fold) const {
    if (n <= 0) return 0;
    return str_parser::line_start(*this, n, fold);
}

int str::last_letter_of_line(int n, bool fold) const {
    if (n < 0) n = 0;
    // Goes to the start of the following line and back over the line end, so the result is one
    // past the last byte of the text: for "ab\r\ncd" and n = 0, from 4 back to 2.
    int q = str_parser::line_start(*this, n + 1, fold);
    while (q > 0 && is_line_end((*this)[q - 1])) q--;
    return q;
}

// Tells a missing line from an empty one; get_line returns an empty string for both.
bool str::has_line(int n, bool fold) const { return first_letter_of_line(n, fold) < length(); }

str str::get_line(int n, bool fold) const {
    const int len = length();
    const int p = first_letter_of_line(n, fold);
    if (p >= len) return str();
    const int q = str_parser::next_line_start(data(), len, p, fold);
    return view(p, str_parser::trim_line_end(*this, p, q));
}

str str::cut_line(bool fold) {
    const int len = length();
    if (len == 0) return str();
    const int next = str_parser::next_line_start(data(), len, 0, fold);
    str line;
    if (next < len) {
        // `line` takes its own reference before this string moves on, so both share the buffer and
        // nothing is copied: "a\r\nb" returns "a" and leaves "b". An empty result may be an empty
        // line, so a loop should test whether the text is empty instead.
        line = view(0, str_parser::trim_line_end(*this, 0, next));
        *this = view(next, len);
    } else {
        line = view(0, str_parser::trim_line_end(*this, 0, len));
        cleanup();
    }
    return line;
}

str str::insert_line(const str& s, int n, bool fold) const {
    const int len = length();
    const int p = first_letter_of_line(n, fold);
    str out;
    if (p > 0) out = view(0, p);
    // s goes in as it is and has to bring its own line end. `out` may still share this string's
    // buffer here; append sees the count and copies, so this text does not change.
    out += s;
    if (p < len) out += view(p, len);
    return out;
}

str str::delete_line(int n, bool fold) const {
    const int len = length();
    const int p = first_letter_of_line(n, fold);
    if (p >= len) return str();
    const int q = str_parser::next_line_start(data(), len, p, fold);
    str out;
    if (p > 0) out = view(0, p);
    if (q < len) out += view(q, len);
    return out;
}

str str::replace_line(const str& s, int n, bool fold) const {
    const int len = length();
    const int p = first_letter_of_line(n, fold);
    if (p >= len) return s;
    const int q = str_parser::next_line_start(data(), len, p, fold);
    str out = view(0, p);
    out += s;
    if (q < len) out += view(q, len);
    return out;
}

// ---- fields ------------------------------------------------------------------

namespace {

// Field n of the reader's text, read from the start (a negative n counts as
// 0); false when there is none.
bool field_number(field_reader& fields, int n, str& field) {
    // Field n takes n + 1 calls of next. Callers use `field` and rest() only after true.
    for (int k = 0; k <= (n < 0 ? 0 : n); k++)
        if (!fields.next(field)) return false;
    return true;
}

}  // namespace

str str::get_field(int n, const str& set) const {
    field_reader fields(*this, set);
    str field;
    return field_number(fields, n, field) ? field : str();
}

str str::get_rest(int n, const str& set) const {
    field_reader fields(*this, set);
    str field;
    return field_number(fields, n, field) ? fields.rest() : str();
}

str str::get_field(int n, char c) const {
    field_reader fields(*this, c);
    str field;
    return field_number(fields, n, field) ? field : str();
}

str str::get_rest(int n, char c) const {
    field_reader fields(*this, c);
    str field;
    return field_number(fields, n, field) ? fields.rest() : str();
}

// ---- records -----------------------------------------------------------------

namespace {

bool record_name_matches(const str& line, const str& name, const str& alt, char sep, const str& trim) {
    const str field = line.get_field(0, sep).strip_whitespace(trim);
    // The comparison ignores ASCII case. An empty alt stands for no second name; without the test,
    // a line whose stripped field 0 is empty would match it.
    return field == name || (!alt.is_empty() && field == alt);
}

}  // namespace

str str::get_record(const str& name, char sep, const str& trim) const {
    return get_record(name, empty, sep, trim);
}

str str::get_record(const str& name, const str& alt, char sep, const str& trim) const {
    if (name.is_empty() && alt.is_empty()) return str();
    const int len = length();
    int p = 0;
    while (p < len) {
        // Folding is on, so a continued record is returned whole, with its inner line ends. For a
        // given name, an empty line does not end this search, while get_records and
        // set_record_content stop there.
        const int q = str_parser::next_line_start(data(), len, p, true);
        const str line = view(p, str_parser::trim_line_end(*this, p, q));
        if (record_name_matches(line, name, alt, sep, trim)) return line;
        p = q;
    }
    return str();
}

str str::get_record_content(const str& name, char sep, const str& trim) const {
    return get_record_content(name, empty, sep, trim);
}

str str::get_record_content(const str& name, const str& alt, char sep, const str& trim) const {
    const str line = get_record(name, alt, sep, trim);
    if (line.is_empty()) return str();
    // Field 0 is measured unstripped, so blanks before the separator are counted. If it has 7
    // bytes, the content starts at 8, past the separator; -1 asks substr for all the rest.
    const int field_length = line.get_field(0, sep).length();
    return line.substr(field_length + 1, -1).strip_whitespace(trim);
}

str str::get_records(const str& name, char sep, const str& trim) const {
    return get_records(name, empty, sep, trim);
}

str str::get_records(const str& name, const str& alt, char sep, const str& trim) const {
    str out;
    const int len = length();
    int p = 0;
    while (p < len) {
        const int q = str_parser::next_line_start(data(), len, p, true);
        const str line = view(p, str_parser::trim_line_end(*this, p, q));
        if (line.is_empty()) break;
        if (record_name_matches(line, name, alt, sep, trim)) {
            out += line;
            // The view stops before the line end, so each record gets CR LF whatever end it had in
            // the text.
            out += crlf;
        }
        p = q;
    }
    return out;
}

str str::set_record_content(const str& name, const str& content, char sep, const str& spacing) const {
    return set_record_content(name, empty, content, sep, spacing);
}

str str::set_record_content(const str& name, const str& alt, const str& content, char sep,
                            const str& spacing) const {
    const int len = length();
    int p = 0;
    while (p < len) {
        const int q = str_parser::next_line_start(data(), len, p, true);
        const str line = view(p, str_parser::trim_line_end(*this, p, q));
        // Text behind the first empty line is not searched. p stays at that line, which is where a
        // missing record is inserted below.
        if (line.is_empty()) break;
        const str field = line.get_field(0, sep);
        // The name is compared without stripping, as there is no trim set here. The first match is
        // replaced with all its folded lines, and later records of that name stay. The name is
        // written back as found, so its case is kept.
        if (field == name || (!alt.is_empty() && field == alt)) {
            str out = view(0, p);
            out += field;
            out += sep;
            out += spacing;
            out += content;
            out += crlf;
            out += view(q, len);
            return out;
        }
        p = q;
    }
    // Setting "B" to "2" with ':' and one blank in "A: 1\r\n\r\nbody" stops at p = 6 and gives "A:
    // 1\r\nB: 2\r\n\r\nbody".
    str out = view(0, p);
    out += name;
    out += sep;
    out += spacing;
    out += content;
    out += crlf;
    out += view(p, len);
    return out;
}

// ---- pieces --------------------------------------------------------------------

str str::substr(int pos, int len) const {
    if (pos < 0) {
        // The part before the text counts against len: substr(-2, 5) on ten bytes gives the first
        // 3.
        len += pos;
        pos = 0;
    }
    int available = length() - pos;
    if (available < 0) available = 0;
    // A negative len means up to the end, and one that is too long is cut; a pos past the end
    // leaves nothing available.
    const int count = (len < 0 || len > available) ? available : len;
    if (count == 0) return str();
    return view(pos, pos + count);
}

int str::find(const str& s) const {
    const int n = s.length();
    const int len = length();
    if (n == 0) return 0;
    if (n > len) return -1;
    // memmem is an extension to standard C. It works with lengths, so a NUL is an ordinary byte,
    // and unlike == it respects case. The position returned counts from the start of this text,
    // not of its buffer.
    const void* hit = memmem(data(), static_cast<size_t>(len), s.data(), static_cast<size_t>(n));
    return hit ? static_cast<int>(static_cast<const char*>(hit) - data()) : -1;
}

str str::strip_whitespace(const str& set) const {
    if (set.is_empty() || is_empty()) return *this;
    int a = 0;
    int b = length();
    while (a < b && in_set((*this)[a], set)) a++;
    while (b > a && in_set((*this)[b - 1], set)) b--;
    // A text made up wholly of set characters becomes an empty string that holds no buffer.
    if (a == b) return str();
    return view(a, b);
}
