// The daemon's settings: named text values, each with a permission, in one
// list that runs from the newest name to the oldest. Every part of the
// daemon reads them with ReadSetting and changes them with StoreSetting.
//
// They outlive the daemon in the settings log of /dev/mtd4 (the format is in
// settings_log.h): loaded once at start-up, extended by one record for every
// change, and rewritten from memory (compacted) at start-up and whenever it
// is full. A rewrite keeps a copy of the new log elsewhere first
// (settings_copy.h), so that a power cut at any moment leaves either the old
// or the new settings readable; a record cut short by a power cut is left
// out at the next load and dropped by the compaction that follows.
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

// What became of a change.
enum class setting_store {
    stored,       // in memory, and in flash when asked for
    ignored,      // not a setting name, or a read-only setting: nothing changed
    too_long,     // the record would be longer than the log's reader takes
    bad_value,    // a NUL byte in the value, or a last byte 0xFF: it would not read back
    full,         // all settings together would no longer fit into the log
    not_written,  // in memory, but the flash could not be written
};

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
// "drux710-SIP". A non-empty permission (letters only; "D" is the mark of a
// deletion and is refused) replaces the setting's. With to_flash the record
// is appended to the log (also when nothing changed); a change that the log
// could not hold (CheckStoreSetting) is refused and leaves memory as it was.
setting_store StoreSetting(const str& name, const str& value, const str& permission, bool to_flash = false);

// Whether StoreSetting with to_flash would refuse the value for the log:
// too_long, bad_value, full; ignored when it would leave the setting alone;
// stored when it would take it. A line in the board's calls log tells what
// was refused.
setting_store CheckStoreSetting(const str& name, const str& value, const str& permission);

// Removes the setting from memory whatever its permission; the log is not
// touched.
void DeleteSetting(const str& name);

// The deletion asked for by the application: a writable (or unknown) setting
// is removed from memory and a deletion record is appended; read-only
// settings and names that are no setting names are left alone (ignored).
setting_store DeleteStoredSetting(const str& name);

// Appends the record name:permission:value; an empty permission writes the
// setting's own, or "RW" when there is none. When the log has no room, or
// its end is not clean, the log is compacted from memory first. Before the
// log is loaded nothing is written (the compaction at start-up writes what
// memory holds). True when the record, or memory with the same effect, is in
// flash.
bool AppendFlash(const str& name, const str& value, const str& permission);
// Appends a record of that text at the end of the log; false when it does
// not fit or cannot be written.
bool AppendFlashRecord(const str& text);
// Writes a record's bytes at an offset of the log: the text first, then the
// low byte of the length word, then the high byte, so that a record cut off
// while being written never has a valid length word. True when the bytes
// read back as written.
bool WriteFlashRecord(int offset, const str& record);

// Rewrites the log from memory, one record per setting from the front of
// the list; false when they do not all fit ("GC failed." on the display; the
// log then holds those that fit) or flash cannot be written.
bool GarbageCollection();

// Builds the list at start-up: the hardware address from the boot
// environment as the read-only setting mac, then the records of the log
// (every loaded setting other than mac gets permission "RW"; a deletion
// record removes a setting, but never mac). A log whose rewrite was cut off
// is loaded from its copy; a record cut short, a record that is not one, or
// bytes written after the end are dropped by compacting the log at once.
void LoadFlashSettings();

// With defaults, replaces every setting by mac, dhcp ("on") and phone_type
// ("drux710-SIP"), rewrites the log with their records and reports the
// three to the application (SETTINGS PARM); without, empties the log and
// leaves memory alone. False when the log could not be written.
bool ResetSettings(bool defaults);

// Sets the permission of every setting except mac to "RW" in memory.
void UnlockSettings();

// The offset at which the next record is written (0 before loading).
int FlashLogOffset();

#endif
