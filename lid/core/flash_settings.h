// The daemon's settings: named text values, each with a permission, in one
// list that runs from the newest name to the oldest. Every part of the
// daemon reads them with ReadSetting and changes them with StoreSetting.
//
// For now the settings live in memory only: they are lost when the daemon
// ends, and LoadFlashSettings starts from the hardware address alone.
#ifndef LID_CORE_FLASH_SETTINGS_H
#define LID_CORE_FLASH_SETTINGS_H

#include "foundation/list.h"
#include "foundation/str.h"

struct setting_packet {
    str name;        // letters, digits and "_" only
    str permission;  // "RW", "R", ...: writable when it holds an upper-case W
    str value;       // any text, possibly empty
};

using list_setting_packet = generic_list<setting_packet>;

// At most one entry per name (names compared without regard to case); an
// entry keeps the name text it was created with.
extern list_setting_packet settings;

// True for a non-empty name of ASCII letters, digits and "_".
bool IsSettingName(const str& name);

// The entry of that name, or settings.end().
list_setting_packet::iterator GetSetting(const str& name);

// The value of the setting; empty when there is none.
str ReadSetting(const str& name);

// Sets a setting, creating it (permission "RW", at the front of the list)
// when it is new. Names that IsSettingName refuses and settings whose
// permission holds no "W" are left alone. The setting phone_type takes only
// "drux710-SIP" and "drux710-H323" (any case); other values become
// "drux710-SIP". A non-empty permission replaces the setting's. to_flash
// asks for the change to outlive the daemon; without a flash store it is
// kept in memory like any other.
void StoreSetting(const str& name, const str& value, const str& permission, bool to_flash = false);

// Removes the setting whatever its permission.
void DeleteSetting(const str& name);

// Builds the list at start-up: the hardware address as the read-only
// setting mac.
void LoadFlashSettings();

// Compacts the stored settings; true when all of them are kept.
bool GarbageCollection();

#endif
