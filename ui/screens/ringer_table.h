// The ringer melodies: a display text, a name (the value of the setting
// `ring_sound`) and the synthesizer program of each.
#ifndef UI_SCREENS_RINGER_TABLE_H
#define UI_SCREENS_RINGER_TABLE_H

#include "foundation/str.h"

int ringer_count();
// The name and program of row `row`; empty outside 0..ringer_count()-1.
str ringer_name(int row);
str ringer_program(int row);
// The row's display text id.
int ringer_text_id(int row);

#endif
