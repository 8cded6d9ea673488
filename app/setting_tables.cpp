/*
 * Turns a setting id into its row of the built-in tables, and the rows into names and defaults as
 * text. The text functions go through the two row lookups, which check the id first and answer one
 * outside the table with an empty row, so a caller gets a usable reference either way.
 */
#include "app/setting_tables.h"

#include "foundation/debug_log.h"

namespace {

const scalar_setting_row no_scalar_setting = {nullptr, nullptr, false, false, false, false};
const indexed_setting_row no_indexed_setting = {-1,      0,     0,     nullptr, nullptr,
                                                false,   false, false, false,   false};

}  // namespace

const scalar_setting_row& scalar_setting(int id) {
    if (id < 0 || id >= setting_id::scalar_count) {
        debug_log(2, "No scalar setting with number %d\n", id);
        return no_scalar_setting;
    }
    return scalar_setting_table[id];
}

const indexed_setting_row& indexed_setting(int id) {
    if (id < 0 || id >= setting_id::indexed_count) {
        debug_log(2, "No indexed setting with number %d\n", id);
        return no_indexed_setting;
    }
    return indexed_setting_table[id];
}

str scalar_setting_name(int id) { return str(scalar_setting(id).name); }

str scalar_setting_default(int id) { return str(scalar_setting(id).default_value); }

str indexed_setting_base_name(int id) { return str(indexed_setting(id).base_name); }

str indexed_setting_default(int id) { return str(indexed_setting(id).default_value); }

str indexed_element_name(int id, int index) {
    const indexed_setting_row& row = indexed_setting(id);
    // Covers an unknown id too: its row has first and end both 0, so no index passes and its null
    // base name is not used.
    if (index < row.first || index >= row.end) return str();
    return str(row.base_name) + str(index, 0);
}
