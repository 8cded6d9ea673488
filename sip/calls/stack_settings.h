// The settings of the current phone as the event packages and the transfer
// code read them, at each use: empty (or off) without a phone, and for a
// line outside 0 to 6.
#ifndef SIP_CALLS_STACK_SETTINGS_H
#define SIP_CALLS_STACK_SETTINGS_H

#include "app/phone.h"
#include "app/settings_store.h"
#include "app/tables/setting_ids.h"
#include "foundation/str.h"

inline str stack_setting(int id) {
    const settings_store* settings = current_settings();
    return settings ? settings->get(id) : str();
}

inline bool stack_setting_on(int id) { return is_true(stack_setting(id)); }

// Element line + 1 of an indexed setting.
inline str line_setting(int id, int line) {
    const settings_store* settings = current_settings();
    return settings && line >= 0 && line < 7 ? settings->get_indexed(id, line + 1) : str();
}

#endif
