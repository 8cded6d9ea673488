/*
 * Converts the host of a dialled address between raw bytes and its "xn--" form, one dot-separated
 * label at a time. Both directions first cut the target down to a bare URL and split that into
 * user and host. Towards ASCII, a label is written as a text list of code points, parsed into
 * arrays for the Punycode coder and given the prefix. The way back prints the decoder's arrays as
 * such a list and reduces it to bytes. One label that fails makes the whole result empty, and no
 * state is kept between calls.
 */
#include "foundation/idn.h"

#include <cstdio>

#include "foundation/punycode.h"

namespace {

const char* const ace_prefix = "xn--";
constexpr int ace_prefix_length = 4;

const str strip_set(" \t\r\n");
const str dot(".");
const str blank(" ");

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters a user part may hold unescaped. '%', ':' and '@' are left out on purpose: the scan in
// url_user_host handles escapes itself and has to stop at the other two.
bool in_user_set(char c) {
    static const char* const extra = "-_.!~*'()&=+$,;?/";
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    for (const char* p = extra; *p; p++)
        if (*p == c) return true;
    return false;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int find_char(const str& s, char c, int from) {
    for (int i = from; i < s.length(); i++)
        if (s[i] == c) return i;
    return -1;
}

// Calls visit(entry) for every blank-separated entry of a code point list
// until it returns false; false when it did.
template <typename Visit>
bool for_each_entry(const str& list, Visit visit) {
    const int len = list.length();
    int i = 0;
    while (i < len) {
        while (i < len && list[i] == ' ') i++;
        int j = i;
        while (j < len && list[j] != ' ') j++;
        // Trailing blanks leave an empty run here, which is not passed to visit.
        if (j > i && !visit(list.substr(i, j - i))) return false;
        i = j;
    }
    return true;
}

// The value of an entry's last two hex digits (a missing or non-hex digit
// counts as 0).
int last_byte(const str& entry) {
    // "u+00fc " arrives without its blank, so the digits are 'f' and 'c': 15 * 16 + 12 = 252.
    const int len = entry.length();
    const int high = len >= 2 ? hex_value(entry[len - 2]) : 0;
    const int low = len >= 1 ? hex_value(entry[len - 1]) : 0;
    return (high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low);
}

// Reads a code point list into the coder's arrays: each entry is a prefix of
// two characters ("U+" sets the case flag) and up to eight hex digits. False
// for a malformed entry or more entries than the arrays hold.
bool read_code_list(const str& list, uint32_t points[], unsigned char flags[], uint32_t& count) {
    count = 0;
    return for_each_entry(list, [&](const str& entry) {
        // Returning false ends the walk and becomes the result of read_code_list, so the arrays
        // cannot be overrun.
        if (count >= static_cast<uint32_t>(idn_label_limit)) return false;
        const int len = entry.length();
        // At least one digit must follow the two prefix characters, and eight digits are the most
        // that fit the 32-bit value without overflow.
        if (len < 3 || len > 10) return false;
        uint32_t value = 0;
        for (int i = 2; i < len; i++) {
            const int d = hex_value(entry[i]);
            if (d < 0) return false;
            value = value * 16 + static_cast<uint32_t>(d);
        }
        flags[count] = entry[0] == 'U' && entry[1] == '+';
        points[count] = value;
        count++;
        return true;
    });
}

bool encode_label(const str& list, str& ace) {
    uint32_t points[idn_label_limit];
    unsigned char flags[idn_label_limit];
    uint32_t count = 0;
    if (!read_code_list(list, points, flags, count)) return false;
    char output[idn_label_limit];
    // Passed in as the room in output; afterwards it is the number of characters written.
    uint32_t used = idn_label_limit;
    if (punycode_encode(count, points, flags, used, output) != punycode_success) return false;
    const str& table = punycode_basic_table();
    str text;
    // The coder's output is used as an index into the basic table; the mask keeps that index
    // within 0 to 127.
    for (uint32_t k = 0; k < used; k++) text += table[static_cast<unsigned char>(output[k]) & 0x7f];
    ace = add_ace_prefix(text);
    return true;
}

bool decode_label(const str& label, str& list) {
    // Decoding stops at the first blank, so anything after it in the label is ignored.
    const str word = strip_ace_prefix(label).get_field(0, blank);
    // Only printable ASCII characters have a place in the basic table.
    for (int k = 0; k < word.length(); k++)
        if (word[k] < 32 || word[k] > 126) return false;
    uint32_t points[idn_label_limit];
    unsigned char flags[idn_label_limit];
    uint32_t used = idn_label_limit;
    if (punycode_decode(static_cast<uint32_t>(word.length()), word.data(), used, points, flags) != punycode_success)
        return false;
    // Cleared after decoding has succeeded, so a failure leaves the caller's list untouched.
    list = str();
    for (uint32_t k = 0; k < used; k++) {
        // The longest entry is two prefix characters, eight hex digits, a blank and the
        // terminator, 12 bytes in all.
        char entry[16];
        const int n = std::snprintf(entry, sizeof entry, "%s+%04lX ", flags[k] ? "U" : "u",
                                    static_cast<unsigned long>(points[k]));
        list.append(entry, n);
    }
    return true;
}

// The URL of a Contact text: inside angle brackets when there are any,
// otherwise the text before its parameters.
str contact_url(const str& text) {
    str t = text.strip_whitespace(strip_set);
    if (t.at(0) == '"') {
        // A backslash skips the character after it, so an escaped quote does not end the display
        // name. Without a closing quote the text is kept whole.
        int i = 1;
        while (i < t.length() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
        if (i < t.length()) t = t.substr(i + 1, -1).strip_whitespace(strip_set);
    } else {
        // An unquoted display name is whatever stands before the '<'.
        const int lt = find_char(t, '<', 0);
        if (lt >= 0) t = t.substr(lt, -1);
    }
    t = t.strip_whitespace(strip_set);
    if (t.at(0) == '<') {
        const int gt = find_char(t, '>', 1);
        // With no closing bracket, everything after the '<' counts as the URL.
        if (gt < 0) return t.substr(1, -1);
        return t.substr(1, gt - 1).strip_whitespace(strip_set);
    }
    const int semicolon = find_char(t, ';', 1);
    if (semicolon < 0) return t;
    return t.substr(0, semicolon).strip_whitespace(strip_set);
}

// The user part (with its password, as written) and the host of a URL.
void url_user_host(const str& url, str& user, str& host) {
    str t = url.strip_whitespace(strip_set);
    // Only letters count as a scheme: "sip:bob@host" loses "sip:", while in "pbx.example:5060" the
    // run stops at the dot and nothing is cut.
    int i = 0;
    while (i < t.length() && is_letter(t[i])) i++;
    if (t.at(i) == ':') {
        const str rest = t.substr(i + 1, -1);
        // A name followed by a port has no scheme.
        if (!rest.get_field(0, ';').is_number()) t = rest;
    }

    user = str();
    if (find_char(t, '@', 0) >= 0) {
        // Gives the first position from p on that is neither an allowed character nor a '%' with
        // two hex digits; such an escape is passed over as three characters.
        const auto scan = [&t](int p) {
            while (p < t.length()) {
                if (in_user_set(t[p])) {
                    p++;
                } else if (t[p] == '%' && hex_value(t.at(p + 1)) >= 0 && hex_value(t.at(p + 2)) >= 0) {
                    p += 3;
                } else {
                    break;
                }
            }
            return p;
        };
        // For "bob:pw@host" the first scan stops at 3, the second at 6: the user is "bob:pw", and
        // the text after position 6 is left for the host.
        int p = scan(0);
        if (t.at(p) == ':') p = scan(p + 1);
        user = t.substr(0, p);
        t = t.substr(p + 1, -1);
    }

    int end = 0;
    while (end < t.length() && t[end] != ';' && t[end] != '?' && t[end] != ':') end++;
    host = t.substr(0, end).strip_whitespace(strip_set);
}

}  // namespace

str bytes_to_code_list(const str& label) {
    static const char digits[] = "0123456789abcdef";
    str list;
    for (int k = 0; k < label.length(); k++) {
        // Unsigned, because a negative char would give a negative index into digits.
        const unsigned char b = static_cast<unsigned char>(label[k]);
        const char entry[7] = {'u', '+', '0', '0', digits[b >> 4], digits[b & 15], ' '};
        // The entry has no terminating zero, so its length is given.
        list.append(entry, 7);
    }
    return list;
}

str code_list_to_bytes(const str& list) {
    str bytes;
    for_each_entry(list, [&bytes](const str& entry) {
        bytes += static_cast<char>(last_byte(entry));
        return true;
    });
    return bytes;
}

bool code_list_has_non_ascii(const str& list) {
    // The visitor returns false at the first byte of 0x80 or more, which ends the walk early; the
    // negation turns that into true.
    return !for_each_entry(list, [](const str& entry) { return last_byte(entry) < 0x80; });
}

str add_ace_prefix(const str& label) {
    if (label.substr(0, ace_prefix_length) == ace_prefix) return label;
    return str(ace_prefix) + label;
}

str strip_ace_prefix(const str& label) {
    if (label.substr(0, ace_prefix_length) == ace_prefix) return label.substr(ace_prefix_length, -1);
    return label;
}

str code_list_to_ace(const str& list) {
    str ace;
    if (!encode_label(list, ace)) return str();
    return ace;
}

// A label that decodes to no code points gives the empty text too. Callers that must tell this
// from a failure use decode_label and its result.
str ace_to_code_list(const str& label) {
    str list;
    if (!decode_label(label, list)) return str();
    return list;
}

str idn_to_ascii(const str& target) {
    str user;
    str host;
    url_user_host(contact_url(target), user, host);
    if (user.is_empty() || host.is_empty()) return str();

    str converted;
    for (int n = 0;; n++) {
        const str label = host.get_field(n, dot);
        // The first empty field marks the end of the host.
        if (label.is_empty()) break;
        const str list = bytes_to_code_list(label);
        // Plain ASCII labels are copied as they are, so one already in "xn--" form is not encoded
        // again.
        if (code_list_has_non_ascii(list)) {
            str ace;
            if (!encode_label(list, ace)) return str();
            converted += ace;
        } else {
            converted += label;
        }
        converted += '.';
    }
    if (converted.is_empty()) return str();
    // Cuts the dot that the loop put after the last label.
    return user + "@" + converted.substr(0, converted.length() - 1);
}

// Unlike idn_to_ascii, this accepts a target without a user part; the user is split off and
// dropped.
str idn_to_unicode(const str& target) {
    str user;
    str host;
    url_user_host(contact_url(target), user, host);

    str converted;
    for (int n = 0;; n++) {
        const str label = host.get_field(n, dot);
        if (label.is_empty()) break;
        if (label.substr(0, ace_prefix_length) == ace_prefix) {
            str list;
            if (!decode_label(label, list)) return str();
            converted += code_list_to_bytes(list);
        } else {
            converted += label;
        }
        converted += '.';
    }
    // When there were no labels the length comes to -1, which substr is given elsewhere here to
    // mean up to the end, so the result stays empty.
    return converted.substr(0, converted.length() - 1);
}

void idn_self_test() {
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the 'c' of "cher" would become part of it.
    const str domain("b\xfc"
                     "cher.example");
    const str ace = code_list_to_ace(bytes_to_code_list(domain.get_field(0, dot)));
    const str back = code_list_to_bytes(ace_to_code_list(ace));
    (void)back;
}
