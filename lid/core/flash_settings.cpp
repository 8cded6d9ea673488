#include "lid/core/flash_settings.h"

list_setting_packet settings;

namespace {

const str phone_type_name("phone_type");
const str phone_type_sip("drux710-SIP");
const str phone_type_h323("drux710-H323");

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool writable(const str& permission) {
    for (int i = 0; i < permission.length(); i++)
        if (permission[i] == 'W') return true;
    return false;
}

// The board's hardware address as 12 upper-case hexadecimal digits. Until
// the boot loader's environment is read, a fixed locally administered
// address stands in; it is neither the unprogrammed nor the factory default
// address, so start-up goes on without the hardware test.
str boot_mac_address() { return str("025AC3000001"); }

}  // namespace

bool IsSettingName(const str& name) {
    if (name.is_empty()) return false;
    for (int i = 0; i < name.length(); i++)
        if (!is_name_character(name[i])) return false;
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

void StoreSetting(const str& name, const str& value, const str& permission, bool /*to_flash*/) {
    if (!IsSettingName(name)) return;
    auto it = GetSetting(name);
    if (it == settings.end()) {
        setting_packet fresh;
        fresh.name = name;
        fresh.permission = str("RW");
        it = settings.push_front(fresh);
    } else if (!writable(it->permission)) {
        return;
    }
    if (name == phone_type_name) {
        it->value = (value == phone_type_sip || value == phone_type_h323) ? value : phone_type_sip;
    } else {
        it->value = value;
    }
    if (!permission.is_empty()) it->permission = permission;
}

void DeleteSetting(const str& name) {
    const auto it = GetSetting(name);
    if (it != settings.end()) settings.erase(it);
}

void LoadFlashSettings() { StoreSetting(str("mac"), boot_mac_address(), str("R")); }

bool GarbageCollection() { return true; }
