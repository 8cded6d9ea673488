// Conversions between the text forms of the phone: UTF-8 (all text inside the
// system), UCS-2 (16-bit characters as byte pairs, high byte first; only code
// points up to U+FFFF), Latin-1, and decimal references "&#n" as the web
// pages write them. No conversion fails as a whole: malformed input is
// dropped piece by piece and the rest converted.
#ifndef FOUNDATION_TEXT_CONVERSION_H
#define FOUNDATION_TEXT_CONVERSION_H

#include "foundation/str.h"

// True when no byte lies in 0xC0-0xFF (0x80-0xBF are tolerated).
bool is_ascii(const str& text);

// True when the text is made of well-formed 1-, 2- and 3-byte UTF-8
// sequences only.
bool is_utf8(const str& text);

// UTF-8 to UCS-2. A 2- or 3-byte sequence with a bad continuation byte is
// dropped whole; characters beyond U+FFFF (4- to 6-byte sequences) are
// dropped; any other byte (ASCII, a stray continuation, 0xFE, 0xFF) becomes
// the character of that value.
str utf8_to_display(const str& text);

// UCS-2 to UTF-8; an odd last byte is taken as a high byte with a zero low
// byte.
str ucs2_to_utf8(const str& text);

// Latin-1 to UCS-2.
str latin1_to_ucs2(const str& text);

// Replaces each "&#" and the decimal digits after it by the UTF-8 form of the
// 16-bit character of that value (modulo 65536); a ';' after the digits is
// kept as text. An '&' followed by anything else is logged and dropped with
// the character after it.
str numeric_refs_to_utf8(const str& text);

#endif
