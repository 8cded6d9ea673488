#include "lid/core/flash_settings.h"

#include <fcntl.h>

#include "board/board.h"
#include "lid/core/boot_environment.h"
#include "lid/core/lpcp.h"
#include "lid/core/mtd_flash.h"
#include "lid/core/settings_copy.h"
#include "lid/core/settings_log.h"
#include "lid/media/matrix_display.h"

list_setting_packet settings;

namespace {

const char* const log_device = "/dev/mtd4";
const str mac_name("mac");
const str phone_type_name("phone_type");
const str phone_type_sip("drux710-SIP");
const str phone_type_h323("drux710-H323");
const str deletion_mark("D");
const str read_write("RW");

// The log as this run of the daemon knows it.
enum class log_state {
    not_loaded,  // LoadFlashSettings has not run: nothing is written
    usable,
    unreadable,  // /dev/mtd4 could not be read whole: it is neither written nor erased
};

log_state state = log_state::not_loaded;
// Where the next record goes; after loading, the offset of the end marker.
int flash_offset = 0;
// The bytes from flash_offset on are known to be erased. When they are not
// (a write cut off, a failed write), the next record compacts the log
// first instead of writing over them.
bool end_clean = false;

bool writable(const str& permission) {
    for (int i = 0; i < permission.length(); i++)
        if (permission[i] == 'W') return true;
    return false;
}

// A permission that a record can carry: letters only, and not the mark of
// a deletion.
bool acceptable_permission(const str& permission) {
    if (permission == deletion_mark) return false;
    for (int i = 0; i < permission.length(); i++) {
        const char c = permission[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

str phone_type_value(const str& value) {
    return (value == phone_type_sip || value == phone_type_h323) ? value : phone_type_sip;
}

void report(const str& line) { board_log_call(str("settings: ") + line); }

// The log as compaction writes it: one record per setting, from the front
// of the list, as many as fit. A setting whose record would be longer than
// the reader takes is left out (only changes kept in memory alone can be
// that long). `complete` tells whether every other setting fitted.
str compacted_image(bool& complete) {
    str image;
    complete = true;
    for (const setting_packet& s : settings) {
        const str text = settings_record_text(s.name, s.permission, s.value);
        if (text.length() > settings_record_max_text) {
            report(s.name + " is longer than a record holds and stays in memory only");
            continue;
        }
        if (image.length() + text.length() + 2 > settings_log_limit) {
            complete = false;
            break;
        }
        image += settings_record(text);
    }
    return image;
}

// The whole partition as it must read after the log image is written.
str partition_with(const str& image) {
    return image + str(static_cast<char>(0xFF), settings_log_size - image.length());
}

// Rewrites the log with an image, so that a power cut at any moment leaves
// the old log or the new one readable: the copy first (settings_copy.h),
// then the erase and the write of the log.
bool rewrite_log(const str& image) {
    const str wanted = partition_with(image);
    {
        const flash_device device(log_device, O_RDONLY);
        str now;
        if (device.read(0, settings_log_size, now) && now.compare_sensitiv(wanted)) {
            // The log is this image already; a copy left from a rewrite that
            // failed must not override it.
            retire_settings_copy();
            flash_offset = image.length();
            end_clean = true;
            return true;
        }
    }
    const settings_copy_write copy = write_settings_copy(image);
    if (copy == settings_copy_write::stale) {
        report("the log is not rewritten: an older copy of it could not be removed");
        return false;
    }
    if (copy == settings_copy_write::none) report("the log is rewritten without a copy");

    const flash_device device(log_device, O_RDWR);
    str back;
    // The whole partition: its erase blocks may be smaller than the log.
    const bool ok = device.is_open() && device.erase(0, -1) && device.write(0, image) &&
                    device.read(0, settings_log_size, back) && back.compare_sensitiv(wanted);
    if (!ok) {
        report(str("the log in ") + log_device + " could not be rewritten");
        end_clean = false;
        return false;
    }
    if (copy == settings_copy_write::written) retire_settings_copy();
    flash_offset = image.length();
    end_clean = true;
    return true;
}

enum class append_result { written, no_room, failed };

append_result append_record(const str& text) {
    const int length = text.length() + 2;
    if (length > settings_record_max_length || flash_offset + length > settings_log_limit)
        return append_result::no_room;
    if (!WriteFlashRecord(flash_offset, settings_record(text))) {
        end_clean = false;
        return append_result::failed;
    }
    flash_offset += length + (length & 1);
    return append_result::written;
}

// Whether memory already holds what a record says, so that a compaction
// has written it.
bool memory_has(const str& name, const str& permission, const str& value) {
    const auto it = GetSetting(name);
    if (permission == deletion_mark) return it == settings.end();
    return it != settings.end() && it->value.compare_sensitiv(value) && it->permission.compare_sensitiv(permission);
}

int total_after_change(const str& name, int text_length) {
    int total = settings_record_size(text_length);
    for (const setting_packet& s : settings) {
        if (s.name == name) continue;
        const int length = s.name.length() + s.permission.length() + s.value.length() + 2;
        if (length <= settings_record_max_text) total += settings_record_size(length);
    }
    return total;
}

}  // namespace

bool IsSettingName(const str& name) {
    if (name.is_empty()) return false;
    for (int i = 0; i < name.length(); i++) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

list_setting_packet::iterator GetSetting(const str& name) {
    for (auto it = settings.begin(); it != settings.end(); ++it)
        if (it->name == name) return it;
    return settings.end();
}

str ReadSetting(const str& name) {
    const auto it = GetSetting(name);
    return it == settings.end() ? str() : it->value;
}

setting_store CheckStoreSetting(const str& name, const str& value, const str& permission) {
    if (!IsSettingName(name) || !acceptable_permission(permission)) return setting_store::ignored;
    const auto it = GetSetting(name);
    if (it != settings.end() && !writable(it->permission)) return setting_store::ignored;
    const str stored_name = it == settings.end() ? name : it->name;
    const str stored_permission =
        !permission.is_empty() ? permission : (it == settings.end() ? read_write : it->permission);
    const str stored_value = name == phone_type_name ? phone_type_value(value) : value;
    for (int i = 0; i < stored_value.length(); i++) {
        if (stored_value[i] == 0) {
            report(stored_name + " is not stored: its value holds a NUL byte");
            return setting_store::bad_value;
        }
    }
    if (!stored_value.is_empty() && static_cast<unsigned char>(stored_value[stored_value.length() - 1]) == 0xFF) {
        report(stored_name + " is not stored: its value ends in a byte 0xFF");
        return setting_store::bad_value;
    }
    const int length = stored_name.length() + stored_permission.length() + stored_value.length() + 2;
    if (length > settings_record_max_text) {
        report(stored_name + " is not stored: its value of " + str(stored_value.length(), 0) +
               " bytes is longer than a flash record holds (" +
               str(settings_record_max_text - stored_name.length() - stored_permission.length() - 2, 0) +
               " bytes)");
        return setting_store::too_long;
    }
    if (total_after_change(stored_name, length) > settings_log_limit) {
        report(stored_name + " is not stored: the settings would no longer fit into the flash log");
        return setting_store::full;
    }
    return setting_store::stored;
}

setting_store StoreSetting(const str& name, const str& value, const str& permission, bool to_flash) {
    if (!IsSettingName(name) || !acceptable_permission(permission)) return setting_store::ignored;
    auto it = GetSetting(name);
    if (it != settings.end() && !writable(it->permission)) return setting_store::ignored;
    if (to_flash) {
        const setting_store check = CheckStoreSetting(name, value, permission);
        if (check != setting_store::stored) return check;
    }
    if (it == settings.end()) {
        setting_packet fresh;
        fresh.name = name;
        fresh.permission = read_write;
        it = settings.push_front(fresh);
    }
    it->value = name == phone_type_name ? phone_type_value(value) : value;
    if (!permission.is_empty()) it->permission = permission;
    if (to_flash && !AppendFlash(it->name, it->value, it->permission)) return setting_store::not_written;
    return setting_store::stored;
}

void DeleteSetting(const str& name) {
    const auto it = GetSetting(name);
    if (it != settings.end()) settings.erase(it);
}

setting_store DeleteStoredSetting(const str& name) {
    if (!IsSettingName(name)) return setting_store::ignored;
    const auto it = GetSetting(name);
    if (it != settings.end() && !writable(it->permission)) return setting_store::ignored;
    DeleteSetting(name);
    return AppendFlash(name, str(), deletion_mark) ? setting_store::stored : setting_store::not_written;
}

bool AppendFlash(const str& name, const str& value, const str& permission) {
    if (state == log_state::not_loaded) return true;
    if (state == log_state::unreadable) {
        report(str("no record is written: ") + log_device + " could not be read whole at start-up");
        return false;
    }
    str written_permission = permission;
    if (written_permission.is_empty()) {
        const auto it = GetSetting(name);
        written_permission = it == settings.end() ? read_write : it->permission;
    }
    const str text = settings_record_text(name, written_permission, value);
    if (text.length() > settings_record_max_text) {
        report(name + " is not written: its record is longer than the log's reader takes");
        return false;
    }
    if (end_clean && append_record(text) == append_result::written) return true;
    // No room, or the end of the log is not clean: compact from memory,
    // which already holds the change, then add the record when memory does
    // not say the same.
    const bool compacted = GarbageCollection();
    if (compacted && memory_has(name, written_permission, value)) return true;
    return end_clean && append_record(text) == append_result::written;
}

bool AppendFlashRecord(const str& text) {
    if (state != log_state::usable || !end_clean) return false;
    return append_record(text) == append_result::written;
}

bool WriteFlashRecord(int offset, const str& record) {
    if (record.length() < 2) return false;
    const flash_device device(log_device, O_RDWR);
    if (!device.is_open()) return false;
    str padded = record;
    if (padded.length() & 1) padded += static_cast<char>(0xFF);
    str back;
    return device.write(offset + 2, padded.substr(2, -1)) && device.write(offset + 1, padded.substr(1, 1)) &&
           device.write(offset, padded.substr(0, 1)) && device.read(offset, padded.length(), back) &&
           back.compare_sensitiv(padded);
}

bool GarbageCollection() {
    if (state != log_state::usable) return false;
    bool complete = true;
    const str image = compacted_image(complete);
    if (!rewrite_log(image)) return false;
    if (!complete) {
        theDisplay.Print(0, 0, str("GC failed."));
        theDisplay.Flush();
        report("GC failed: not every setting fits into the log");
        return false;
    }
    return true;
}

void LoadFlashSettings() {
    StoreSetting(mac_name, ReadMacFromBootEnv(), str("R"));
    state = log_state::not_loaded;
    flash_offset = 0;
    end_clean = false;

    str log;
    bool log_read = false;
    {
        const flash_device device(log_device, O_RDONLY);
        log_read = device.read(0, settings_log_size, log);
    }
    str copy;
    const bool from_copy =
        read_settings_copy(copy) && (!log_read || !log.substr(0, copy.length()).compare_sensitiv(copy));
    if (from_copy) report("the log was cut off while it was rewritten; its copy is loaded");

    // A log read only in part gives the records that were read; it is
    // neither written nor erased in this run, since what could not be read
    // would be lost.
    const settings_log_scan scan = read_settings_log(from_copy ? partition_with(copy) : log);
    for (const settings_log_record& r : scan.records) {
        if (r.permission == deletion_mark) {
            if (r.name != mac_name) DeleteSetting(r.name);
        } else {
            StoreSetting(r.name, r.value, read_write);
        }
    }
    if (!from_copy && !log_read) {
        state = log_state::unreadable;
        report(str("the log in ") + log_device + " cannot be read whole; changes stay in memory only");
        return;
    }
    state = log_state::usable;
    if (from_copy) {
        GarbageCollection();
        return;
    }
    flash_offset = scan.end;
    end_clean = scan.tail_erased && !scan.cut_short;
    if (scan.cut_short || scan.skipped > 0 || !scan.tail_erased) {
        report(str("the log ends in a record cut short or holds bytes that are no record; it is compacted (") +
               str(static_cast<int>(scan.records.size()), 0) + " records kept)");
        GarbageCollection();
    }
}

bool ResetSettings(bool defaults) {
    if (!defaults) {
        const bool ok = rewrite_log(str());
        if (ok) state = log_state::usable;
        return ok;
    }
    settings.clear();
    const str mac = ReadMacFromBootEnv();
    StoreSetting(mac_name, mac, str("R"));
    StoreSetting(str("dhcp"), str("on"), read_write);
    StoreSetting(phone_type_name, phone_type_sip, read_write);
    // The records in the order in which the defaults are set.
    const str image = settings_record(settings_record_text(mac_name, str("R"), mac)) +
                      settings_record(settings_record_text(str("dhcp"), read_write, str("on"))) +
                      settings_record(settings_record_text(phone_type_name, read_write, phone_type_sip));
    const bool ok = rewrite_log(image);
    if (ok) state = log_state::usable;
    theSP.NotifySettingChange(mac_name, ReadMacFromBootEnv(), str("R"));
    theSP.NotifySettingChange(str("dhcp"), str("on"), read_write);
    theSP.NotifySettingChange(phone_type_name, phone_type_sip, read_write);
    return ok;
}

void UnlockSettings() {
    for (setting_packet& s : settings)
        if (s.name != mac_name) s.permission = read_write;
}

int FlashLogOffset() { return flash_offset; }
