// Byte sets and small scanning helpers shared by the URI, URL, parameter and
// address parsers of the SIP message library. Every helper stays inside the
// text it is given.
#ifndef SIP_MESSAGE_TEXT_SCAN_H
#define SIP_MESSAGE_TEXT_SCAN_H

#include <cstdint>

#include "foundation/debug_log.h"
#include "foundation/str.h"

// A set of byte values, one bit per byte, filled at compile time.
class byte_set {
public:
    constexpr explicit byte_set(const char* members) : bits{} {
        for (; *members; ++members) add(static_cast<unsigned char>(*members));
    }
    constexpr byte_set(unsigned char first, unsigned char last, const char* except) : bits{} {
        for (unsigned v = first; v <= last; v++) add(static_cast<unsigned char>(v));
        for (; *except; ++except) remove(static_cast<unsigned char>(*except));
    }
    constexpr byte_set with(const char* members) const {
        byte_set s = *this;
        for (; *members; ++members) s.add(static_cast<unsigned char>(*members));
        return s;
    }
    constexpr byte_set with_range(unsigned char first, unsigned char last) const {
        byte_set s = *this;
        for (unsigned v = first; v <= last; v++) s.add(static_cast<unsigned char>(v));
        return s;
    }
    constexpr bool contains(char c) const {
        const unsigned char b = static_cast<unsigned char>(c);
        return (bits[b >> 5] >> (b & 31)) & 1u;
    }

private:
    constexpr void add(unsigned char b) { bits[b >> 5] |= 1u << (b & 31); }
    constexpr void remove(unsigned char b) { bits[b >> 5] &= ~(1u << (b & 31)); }
    uint32_t bits[8];
};

// The user, parameter and header characters of RFC 3261 (unreserved plus
// user-unreserved, param-unreserved and hnv-unreserved). The user set also
// serves passwords and the hosts that build_url writes.
inline constexpr byte_set uri_user_chars{
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.!~*'()&=+$,;?/"};
inline constexpr byte_set uri_param_chars{
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.!~*'()[]/:&+$"};
inline constexpr byte_set uri_header_chars{
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.!~*'()[]/?:+$"};
inline constexpr byte_set url_digit_chars{"0123456789"};
inline constexpr byte_set url_hex_chars{"0123456789abcdefABCDEF"};
inline constexpr byte_set url_host_chars{"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-"};
// Bytes a quoted string holds without a backslash: tab, blank, the visible
// ASCII characters but '"' and '\', and the bytes of UTF-8 sequences.
inline constexpr byte_set quoted_text_chars = byte_set(0x20, 0x7e, "\"\\").with("\t").with_range(0x80, 0xff);

namespace text_scan {

// Blanks, tabs, CRs and LFs: what the parsers trim (str::lws as a set).
inline bool is_lws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline str trim(const str& s) {
    int a = 0;
    int b = s.length();
    while (a < b && is_lws(s[a])) a++;
    while (b > a && is_lws(s[b - 1])) b--;
    return s.substr(a, b - a);
}

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Position of the first byte c at or after `from`; -1 when there is none.
inline int find_char(const str& s, char c, int from = 0) {
    for (int i = from < 0 ? 0 : from; i < s.length(); i++)
        if (s[i] == c) return i;
    return -1;
}

// Position of the first byte c outside double-quoted strings (a backslash
// in quotes takes the next byte with it), so that a '<' in a quoted
// parameter value is not taken for the start of a bracketed URI. When the
// quotes do not pair up, the first c anywhere; -1 when there is none.
inline int find_unquoted(const str& s, char c) {
    int found = -1;
    bool quoted = false;
    for (int i = 0; i < s.length(); i++) {
        if (quoted) {
            if (s[i] == '\\')
                i++;
            else if (s[i] == '"')
                quoted = false;
        } else if (s[i] == '"') {
            quoted = true;
        } else if (s[i] == c && found < 0) {
            found = i;
        }
    }
    return quoted ? find_char(s, c) : found;
}

// The text from position a to the end (empty when a is past it).
inline str rest_from(const str& s, int a) { return s.substr(a, -1); }

// The text from position a up to, not including, position b.
inline str piece(const str& s, int a, int b) { return b > a ? s.substr(a, b - a) : str(); }

// How a name-address begins.
enum class display_form { none, quoted, bare };

// Takes the display name off the front of a trimmed name-address `t`: a
// quoted string (backslash escapes undone; the text goes on after the closing
// quote, trimmed) or the trimmed text before an unquoted "<". `t` keeps what
// follows it.
inline display_form take_display_name(str& t, str& display) {
    if (t.at(0) == '"') {
        int i = 1;
        const int n = t.length();
        while (i < n && t[i] != '"') {
            if (t[i] == '\\' && i + 1 < n) i++;
            display += t[i];
            i++;
        }
        if (i < n) t = trim(rest_from(t, i + 1));
        return display_form::quoted;
    }
    const int lt = find_unquoted(t, '<');
    if (lt < 0) return display_form::none;
    display = trim(piece(t, 0, lt));
    t = rest_from(t, lt);
    return display_form::bare;
}

// A name-address or Contact that does not read as one.
inline void log_strange_contact(const str& text) {
    debug_log(4, "Strange contact: %.*s\n", text.length(), text.is_empty() ? "" : text.data());
}

// Splits "<uri>params" (`t` trimmed and beginning with '<'): the trimmed URI
// between the brackets and the trimmed parameters after them, without their
// leading ';'. Without a closing '>' the URI is the rest of the text, the
// parameters stay empty and false comes back.
inline bool split_bracketed_uri(const str& t, str& uri, str& params) {
    const int gt = find_char(t, '>', 1);
    if (gt < 0) {
        uri = rest_from(t, 1);
        return false;
    }
    uri = trim(piece(t, 1, gt));
    params = trim(rest_from(t, gt + 1));
    if (params.at(0) == ';') params = trim(rest_from(params, 1));
    return true;
}

// Value of a hexadecimal digit; -1 for any other byte.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when position i holds a '%' followed by two hexadecimal digits.
inline bool is_escape_at(const str& s, int i) {
    return s.at(i) == '%' && hex_value(s.at(i + 1)) >= 0 && hex_value(s.at(i + 2)) >= 0;
}

// Length of the scheme at the start of the text (RFC 3986: a letter, then
// letters, digits, '+', '-' and '.'), not counting the ':'; 0 when the text
// does not begin with a letter.
inline int scheme_length(const str& s) {
    if (!is_alpha(s.at(0))) return 0;
    int i = 1;
    while (i < s.length()) {
        const char c = s[i];
        if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) break;
        i++;
    }
    return i;
}

// Length of an IPv6 reference at position i: '[', hexadecimal digits,
// ':' and '.', ']'. 0 when there is none there.
inline int ipv6_reference_length(const str& s, int i) {
    if (s.at(i) != '[') return 0;
    for (int j = i + 1; j < s.length(); j++) {
        const char c = s[j];
        if (c == ']') return j - i + 1;
        if (hex_value(c) < 0 && c != ':' && c != '.') return 0;
    }
    return 0;
}

// Decodes every '%' followed by two hexadecimal digits; a '%' without them
// stays as it is.
inline str unescape(const str& s) {
    if (find_char(s, '%') < 0) return s;
    str out;
    int i = 0;
    const int n = s.length();
    while (i < n) {
        if (is_escape_at(s, i)) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 3;
        } else {
            out += s[i];
            i++;
        }
    }
    return out;
}

// Every byte outside the set as '%' and two hex digits from `digits`.
inline str escape(const str& s, const byte_set& keep, const char* digits) {
    str out;
    for (int i = 0; i < s.length(); i++) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (keep.contains(s[i])) {
            out += s[i];
        } else {
            const char e[3] = {'%', digits[b >> 4], digits[b & 15]};
            out.append(e, 3);
        }
    }
    return out;
}

}  // namespace text_scan

#endif
