#include "foundation/network_settings.h"

namespace {

// Digits only: no sign, no blanks, at least one digit.
bool decimal_digits(const str& text) {
    if (text.is_empty()) return false;
    for (int i = 0; i < text.length(); i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The decimal value of digits, or `bound` when it reaches it.
int bounded_value(const str& digits, int bound) {
    int value = 0;
    for (int i = 0; i < digits.length(); i++) {
        value = value * 10 + (digits[i] - '0');
        if (value >= bound) return bound;
    }
    return value;
}

}  // namespace

bool dhcp_setting_on(const str& value) { return !(value == "off" || value == "no" || value == "false"); }

bool vlan_setting_read(const str& value, int& id, int& priority) {
    id = 0;
    priority = 0;
    const str first = value.get_field(0, ' ');
    if (!decimal_digits(first)) return false;
    id = bounded_value(first, 4096);
    if (id == 4096) id = 0;
    const str second = value.get_field(1, ' ');
    if (decimal_digits(second)) priority = bounded_value(second, 8);
    if (priority == 8) priority = 0;
    return true;
}
