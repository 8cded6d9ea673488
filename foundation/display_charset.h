// The character set of the phone's matrix display: one byte per character,
// ASCII plus a fixed set of accented Latin letters at positions of their own
// and five display control codes.
#ifndef FOUNDATION_DISPLAY_CHARSET_H
#define FOUNDATION_DISPLAY_CHARSET_H

#include "foundation/str.h"

// UCS-2 text (byte pairs, high byte first) to display bytes. A character the
// display cannot show is dropped: logged at level 8 when `line` is below 0,
// otherwise reported on standard output with the line number. An odd last
// byte is taken as a high byte with a zero low byte.
str display_code_map(const str& ucs2, int line);

// The display byte of a character; false when the display has none.
bool display_code_of(unsigned character, unsigned char& byte);

#endif
