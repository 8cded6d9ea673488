#include "web/webclient_chunks.h"

namespace {

// Longest size line (size, blanks and extension) we wait for.
constexpr int longest_size_line = 1024;
// The largest chunk size read: 7 significant hexadecimal digits, past any
// answer's bound. Leading zeros do not count, so that "00000400" is 1 KiB.
constexpr int largest_size = 0xFFFFFFF;

// The size so far with one more digit; false when it would pass the
// largest size.
bool add_digit(int& size, int digit) {
    if (size > (largest_size - digit) / 16) return false;
    size = size * 16 + digit;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool chunked_decoder::size_byte(char c) {
    if (++line_length > longest_size_line) return false;
    switch (at) {
        case phase::size: {
            const int v = hex_value(c);
            if (v >= 0) {
                digits++;
                return add_digit(remaining, v);
            }
            if (is_blank(c)) {
                if (digits > 0) at = phase::size_blanks;
                return true;
            }
            if (digits == 0) return false;
            if (c == ';') at = phase::extension;
            else if (c == '\r') at = phase::size_end;
            else return false;
            return true;
        }
        case phase::size_blanks:
            if (c == ';') at = phase::extension;
            else if (c == '\r') at = phase::size_end;
            else if (!is_blank(c)) return false;
            return true;
        case phase::extension:
            if (c == '\r') at = phase::size_end;
            return true;
        default:
            return false;
    }
}

void chunked_decoder::size_line_read(int body_length) {
    if (remaining == 0) {
        state = chunked_status::complete;  // trailers are not read
    } else if (remaining > limit - body_length) {
        state = chunked_status::too_large;
    } else {
        at = phase::data;
    }
}

void chunked_decoder::next_size_line() {
    at = phase::size;
    digits = 0;
    line_length = 0;
}

int chunked_decoder::plain_size_line(const char* p, int n) {
    // The bounds are those of size_byte, which judges any line they stop.
    int v = 0, j = 0;
    for (; j < n; j++) {
        const int h = hex_value(p[j]);
        if (h < 0) break;
        if (j + 2 >= longest_size_line || !add_digit(v, h)) return 0;
    }
    if (j == 0 || j + 1 >= n || p[j] != '\r' || p[j + 1] != '\n') return 0;
    remaining = v;
    return j + 2;
}

chunked_status chunked_decoder::feed(const str& bytes, str& body) {
    const char* p = bytes.data();
    const int n = bytes.length();
    // Bytes of small chunks are gathered here and appended in one piece.
    char gathered[4096];
    int kept = 0;
    for (int i = 0; i < n && state == chunked_status::incomplete;) {
        switch (at) {
            case phase::data: {
                const int take = remaining < n - i ? remaining : n - i;
                if (kept + take <= static_cast<int>(sizeof gathered)) {
                    for (int k = 0; k < take; k++) gathered[kept++] = p[i + k];
                } else {
                    body.append(gathered, kept);
                    kept = 0;
                    body.append(p + i, take);
                }
                i += take;
                remaining -= take;
                if (remaining > 0) break;
                // The usual case: the CR LF after the data is here too.
                if (i + 1 < n && p[i] == '\r' && p[i + 1] == '\n') {
                    i += 2;
                    next_size_line();
                } else {
                    at = phase::data_cr;
                }
                break;
            }
            case phase::data_cr:
                if (p[i++] != '\r') state = chunked_status::malformed;
                at = phase::data_lf;
                break;
            case phase::data_lf:
                if (p[i++] != '\n') state = chunked_status::malformed;
                next_size_line();
                break;
            case phase::size_end:
                if (p[i++] != '\n')
                    state = chunked_status::malformed;
                else
                    size_line_read(body.length() + kept);
                break;
            default: {
                // The usual case: a size line of digits alone, whole.
                const int line = at == phase::size && line_length == 0 ? plain_size_line(p + i, n - i) : 0;
                if (line > 0) {
                    i += line;
                    size_line_read(body.length() + kept);
                } else if (!size_byte(p[i++])) {
                    state = chunked_status::malformed;
                }
                break;
            }
        }
    }
    body.append(gathered, kept);
    return state;
}

chunked_status decode_chunked(const str& rest, str& body, int limit) {
    body = str();
    chunked_decoder decoder(limit);
    return decoder.feed(rest, body);
}
