// The soft-key functions by code: row n - 1 describes code n.
#ifndef UI_CORE_SOFTKEY_TABLE_H
#define UI_CORE_SOFTKEY_TABLE_H

struct softkey_row {
    const char* name;   // the key word the screen receives ("KEY_F_OK")
    int text_id;        // display text of the label; 0 for a fixed label
    const char* fixed;  // the fixed label, or null
};

constexpr int softkey_count = 108;
extern const softkey_row softkey_table[softkey_count];

#endif
