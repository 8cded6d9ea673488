// The ringer melodies: a display text, a name (the value of the setting
// `ring_sound`) and the synthesizer program of each; the distinctive rings
// that an Alert-Info names; and the built-in sound of the ringer file.
#ifndef UI_SCREENS_RINGER_TABLE_H
#define UI_SCREENS_RINGER_TABLE_H

#include "foundation/str.h"

int ringer_count();
// The name and program of row `row`; empty outside 0..ringer_count()-1.
str ringer_name(int row);
str ringer_program(int row);
// The row's display text id.
int ringer_text_id(int row);
// The row whose name equals `name` (letter case aside), -1 when none does.
int ringer_row(const str& name);

// The distinctive rings "Bellcore-dr2" to "Bellcore-dr5": name and program
// of row `row`, empty outside 0..bellcore_count()-1.
int bellcore_count();
str bellcore_name(int row);
str bellcore_program(int row);

// The sound the ringer file holds when no other is given: 16-bit signed
// big-endian samples at 8000 per second, no header (made by the build).
str builtin_ringer_sound();
constexpr int builtin_ringer_size = 38139;

#endif
