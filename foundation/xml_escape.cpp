/*
 * Turns raw byte strings into XML-safe text and back, one byte at a time and with no state kept
 * between calls. Escaping picks a named entity, a decimal reference or the plain byte for each
 * input byte. Unescaping scans from one '&' to the next, trying the entity table first and the
 * numeric form second. The quoting pair wraps these two and adds or strips the delimiters.
 */
#include "foundation/xml_escape.h"

#include <cstring>

#include "foundation/text_writer.h"

namespace {

// The remainders come lowest digit first, so they are stored and then written backwards: 10 is
// stored as '0', '1' and leaves as "&#10;". The do-while gives byte 0 its one digit.
void put_decimal_reference(text_writer& w, unsigned char b) {
    char digits[8];
    int n = 0;
    unsigned v = b;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    w.put("&#", 2);
    while (n > 0) w.put(digits[--n]);
    w.put(';');
}

struct named_entity {
    const char* name;
    char value;
};

constexpr named_entity named_entities[] = {
    {"apos", '\''}, {"quot", '"'}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"aquot", '"'},
};

}  // namespace

str xml_escape(const str& text, bool escape_line_ends) {
    text_writer w;
    const int len = text.length();
    for (int i = 0; i < len; i++) {
        // Without the unsigned cast, a signed char would make bytes from 128 up negative; 0xE4 has
        // to arrive as 228 to become "&#228;".
        const unsigned char b = static_cast<unsigned char>(text[i]);
        switch (b) {
        case '\'':
            w.put("&apos;", 6);
            break;
        case '"':
            w.put("&quot;", 6);
            break;
        case '&':
            w.put("&amp;", 5);
            break;
        case '<':
            w.put("&lt;", 4);
            break;
        case '>':
            w.put("&gt;", 4);
            break;
        case '\r':
        case '\n':
        case '\t':
            if (escape_line_ends)
                put_decimal_reference(w, b);
            else
                w.put(static_cast<char>(b));
            break;
        default:
            if (b >= 32 && b <= 126)
                w.put(static_cast<char>(b));
            else
                put_decimal_reference(w, b);
        }
    }
    return w.result();
}

str xml_unescape(const str& text) {
    const int len = text.length();
    if (len == 0) return text;
    const char* p = text.data();
    if (!std::memchr(p, '&', static_cast<size_t>(len))) return text;

    text_writer w;
    // Position of the next ';' at or after the scan position (len: none). It
    // is searched again only once the scan has passed it, which keeps the
    // whole scan linear even for texts full of '&' without any ';'.
    int semicolon = -1;
    int i = 0;
    while (i < len) {
        const char c = p[i];
        if (c != '&') {
            w.put(c);
            i++;
            continue;
        }
        // The initial -1 forces the first search. A result of len stays above i, so a failed
        // search is not repeated.
        if (semicolon <= i) {
            const void* hit = std::memchr(p + i + 1, ';', static_cast<size_t>(len - i - 1));
            semicolon = hit ? static_cast<int>(static_cast<const char*>(hit) - p) : len;
        }
        // For "a&lt;b", i is 1 and semicolon 4, so the name is the two characters "lt" and the
        // scan resumes at 5.
        const str name = text.substr(i + 1, semicolon - i - 1);
        const int after = semicolon < len ? semicolon + 1 : len;
        bool replaced = false;
        for (const named_entity& e : named_entities) {
            if (name == e.name) {
                w.put(e.value);
                replaced = true;
                break;
            }
        }
        if (!replaced && name.length() > 0 && name[0] == '#') {
            // Decimal only: "&#x41;" reads no digits and gives a zero byte.
            w.put(static_cast<char>(name.substr(1, -1).uvalue() & 0xFF));
            replaced = true;
        }
        if (replaced) {
            i = after;
        } else {
            // Only the '&' is consumed, so a reference inside the unknown name is still found:
            // "&foo&lt;" gives "&foo<".
            w.put('&');
            i++;
        }
    }
    return w.result();
}

str xml_quote(const str& text) {
    str out("\"");
    // Line ends are escaped because XML parsers normalize literal ones in attribute values to
    // spaces.
    out += xml_escape(text, true);
    out += '"';
    return out;
}

str xml_unquote(const str& text) {
    const char first = text.at(0);
    if (first != '"' && first != '\'') return text;
    // The delimiters are cut before unescaping, so a quote that comes from "&quot;" stays in the
    // text.
    return xml_unescape(text.substr(1, text.length() - 2));
}
