// The two built-in tables that define every setting of the phone. A scalar
// setting has a name, a default, a persist flag and its reset groups; an
// indexed setting has the same for all its elements and the range of its
// element indexes (element names are the base name followed by the decimal
// index: user_name3, fkey0, tn_99). The settings store takes names and
// defaults from here.
//
// The rest of the phone names settings by their ids, which carry the
// settings' names: setting_id::log_level is the scalar setting "log_level",
// setting_id::user_name the indexed setting "user_name". The ids live in a
// namespace because several names (timezone, alarm, log_level) are taken by
// the C library and the log at global scope.
#ifndef APP_SETTING_TABLES_H
#define APP_SETTING_TABLES_H

#include "app/tables/setting_ids.h"
#include "foundation/str.h"

// The sizes of the two tables; also the ids that name no setting.
constexpr int scalar_setting_count = setting_id::scalar_count;
constexpr int indexed_setting_count = setting_id::indexed_count;

struct scalar_setting_row {
    const char* name;
    const char* default_value;  // null when the setting has none (the empty value)
    bool store;                 // a write is sent to the daemon to be kept in flash
    // Membership of the reset groups "main", "net" and "stack".
    bool main;
    bool net;
    bool stack;
};

struct indexed_setting_row {
    int number;  // equal to the row's place in the table
    int first;   // first element index
    int end;     // one past the last element index
    const char* base_name;
    const char* default_value;  // of every element; null when none
    bool store;                 // persist flag of all elements
    // Membership of the reset groups "user", "fkey", "phonebook", "speeddial".
    bool user;
    bool fkey;
    bool phonebook;
    bool speeddial;
};

// Indexed by the setting ids; generated from app/tables/*.tsv.
extern const scalar_setting_row scalar_setting_table[scalar_setting_count];
extern const indexed_setting_row indexed_setting_table[indexed_setting_count];

// The row of a setting. An id outside the table is logged and gives a row
// without name, default, flags or elements.
const scalar_setting_row& scalar_setting(int id);
const indexed_setting_row& indexed_setting(int id);

// The same fields as text; empty for an id outside the table and for a
// setting without default.
str scalar_setting_name(int id);
str scalar_setting_default(int id);
str indexed_setting_base_name(int id);
str indexed_setting_default(int id);

// The name of element `index` of an indexed setting (base name and decimal
// index); empty when the index lies outside first..end - 1.
str indexed_element_name(int id, int index);

#endif
