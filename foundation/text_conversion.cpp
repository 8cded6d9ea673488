/*
 * Converts text between UTF-8, 16-bit characters stored as byte pairs, Latin-1 and decimal
 * references, and tests which form a text has. The converters walk the input once by index and
 * collect their output in a `text_writer`. They read through `byte_at`, which gives 0 past the
 * end, so a sequence can be looked ahead without a length check: a cut-off one simply fails the
 * continuation test. `put_utf8` is the encoder shared by `ucs2_to_utf8` and
 * `numeric_refs_to_utf8`.
 */
#include "foundation/text_conversion.h"

#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/text_writer.h"

namespace {

// Byte i of the text, 0 beyond its end.
unsigned byte_at(const str& text, int i) { return static_cast<unsigned char>(text.at(i)); }

bool is_continuation(unsigned b) { return (b & 0xC0) == 0x80; }

// Takes one 16-bit character as high and low byte and picks the shortest form: one byte below
// 0x80, two below 0x800, else three. For 0x20 and 0xAC (U+20AC) it writes E2 82 AC.
void put_utf8(text_writer& w, unsigned hi, unsigned lo) {
    if (hi == 0 && lo < 0x80) {
        w.put(lo);
    } else if (hi < 0x08) {
        w.put(0xC0 | (hi & 0x07) << 2 | lo >> 6);
        w.put(0x80 | (lo & 0x3F));
    } else {
        w.put(0xE0 | hi >> 4);
        w.put(0x80 | (hi & 0x0F) << 2 | lo >> 6);
        w.put(0x80 | (lo & 0x3F));
    }
}

}  // namespace

bool is_ascii(const str& text) {
    for (int i = 0; i < text.length(); i++)
        if (byte_at(text, i) >= 0xC0) return false;
    return true;
}

bool is_utf8(const str& text) {
    const int len = text.length();
    int i = 0;
    while (i < len) {
        const unsigned b = byte_at(text, i);
        if (b < 0x80) {
            i++;
        } else if ((b & 0xE0) == 0xC0) {
            // On a lead byte at the very end of the text the next byte reads as 0, which is no
            // continuation, so a truncated text is refused.
            if (!is_continuation(byte_at(text, i + 1))) return false;
            i += 2;
        } else if ((b & 0xF0) == 0xE0) {
            if (!is_continuation(byte_at(text, i + 1)) || !is_continuation(byte_at(text, i + 2))) return false;
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

str utf8_to_display(const str& text) {
    text_writer w;
    const int len = text.length();
    int i = 0;
    while (i < len) {
        const unsigned b = byte_at(text, i);
        if ((b & 0xE0) == 0xC0) {
            const unsigned next = byte_at(text, i + 1);
            if (is_continuation(next)) {
                // Five bits of the lead byte and six of the next form the character: C3 A9 gives 3
                // << 6 | 0x29 = 0xE9, written as 00 E9.
                const unsigned c = (b & 0x1F) << 6 | (next & 0x3F);
                w.put(c >> 8);
                w.put(c & 0xFF);
            }
            i += 2;
        } else if ((b & 0xF0) == 0xE0) {
            const unsigned second = byte_at(text, i + 1);
            const unsigned third = byte_at(text, i + 2);
            if (is_continuation(second) && is_continuation(third)) {
                const unsigned c = (b & 0x0F) << 12 | (second & 0x3F) << 6 | (third & 0x3F);
                w.put(c >> 8);
                w.put(c & 0xFF);
            }
            i += 3;
        } else if ((b & 0xF8) == 0xF0) {
            i += 4;
        } else if ((b & 0xFC) == 0xF8) {
            i += 5;
        } else if ((b & 0xFE) == 0xFC) {
            i += 6;
        } else {
            // The cast is needed: a plain 0 converts equally well to a character and to a null
            // pointer, so the call would be ambiguous between the overloads of `put`.
            w.put(char(0));
            w.put(b);
            i++;
        }
    }
    return w.result();
}

str ucs2_to_utf8(const str& text) {
    text_writer w;
    const int len = text.length();
    for (int i = 0; i < len; i += 2) put_utf8(w, byte_at(text, i), byte_at(text, i + 1));
    return w.result();
}

str latin1_to_ucs2(const str& text) {
    text_writer w;
    for (int i = 0; i < text.length(); i++) {
        w.put(char(0));
        w.put(byte_at(text, i));
    }
    return w.result();
}

str numeric_refs_to_utf8(const str& text) {
    text_writer w;
    const int len = text.length();
    bool logged = false;
    int i = 0;
    while (i < len) {
        const unsigned b = byte_at(text, i);
        if (b != '&') {
            w.put(b);
            i++;
            continue;
        }
        if (byte_at(text, i + 1) == '#') {
            // The value modulo 65536 as the digits are read: the same as
            // reading the whole number first, without overflow.
            unsigned value = 0;
            int k = i + 2;
            while (k < len && byte_at(text, k) >= '0' && byte_at(text, k) <= '9') {
                // For "&#65601" the value runs 6, 65, 656, 6560 and then 65601 & 0xFFFF = 65,
                // which gives "A". Without digits it stays 0 and a NUL byte is written.
                value = (value * 10 + (byte_at(text, k) - '0')) & 0xFFFF;
                k++;
            }
            put_utf8(w, value >> 8, value & 0xFF);
            i = k;
            continue;
        }
        // One log line per text, however many bad sequences it holds.
        if (!logged) {
            str copy = text;
            debug_log(1, "Could not read input sequence %s\n", copy.c_str());
            logged = true;
        }
        i += 2;
    }
    return w.result();
}
