/*
 * Carries text between web forms and the phone's settings: form bodies are decoded, text is turned
 * into character references, and field names are resolved to current values. The lookups by name
 * try a scalar setting first and an array element second, and give empty text or false when
 * current_settings() is null. form_value maps function key fields onto the fkey setting and leaves
 * other names to setting_by_name.
 */
#include "web/form_text.h"

#include "app/phone.h"
#include "foundation/text_conversion.h"

const char* const password_placeholder = "(unchanged)";

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // form_decode calculates with this value too: "%zz" gives 32 * 16 + 32 = 544, and 544 & 0xff
    // is 32, a blank.
    return 32;
}

}  // namespace

// A single pass, so a decoded byte is not read again: "a=1&b=%2B" becomes "a:1", a line feed and
// "b:+", with the plus kept.
str form_decode(const str& text) {
    str out;
    const int n = text.length();
    for (int i = 0; i < n; i++) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '&') {
            out += '\n';
        } else if (c == '=') {
            out += ':';
        } else if (c == '%' && i + 2 < n) {
            out += static_cast<char>((hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])) & 0xff);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

str utf8_to_numeric_refs(const str& text) {
    const str units = utf8_to_display(text);
    str out;
    // Two bytes make one character, high byte first: 0x20 0xAC gives 32 * 256 + 172 = 8364. A lone
    // last byte is dropped.
    for (int i = 0; i + 1 < units.length(); i += 2) {
        out += "&#";
        out += str(static_cast<unsigned char>(units[i]) * 256 + static_cast<unsigned char>(units[i + 1]), 0);
    }
    return out;
}

str html_attribute(const str& text) {
    str out;
    for (int i = 0; i < text.length(); i++) {
        // Where char is signed, a UTF-8 byte would be negative, pass the test for control bytes
        // and be escaped.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out += "&quot;";
        } else if (c < 0x20 || c == 0x7f || c == '\'' || c == '&' || c == '<' || c == '>') {
            out += "&#";
            out += str(static_cast<int>(c), 0);
            out += ';';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool find_existing_element(const settings_store& settings, const str& name, int& array, int& index) {
    // The order matters: element_name needs the array and index that find_element fills in, and an
    // empty name marks an index outside the setting's range.
    return settings.find_element(name, array, index) && !settings.element_name(array, index).is_empty();
}

bool setting_is_locked(const str& name) {
    settings_store* settings = current_settings();
    if (!settings) return false;
    const int id = settings->find(name);
    // Ids below scalar_count are scalar settings; other results go on to the element lookup.
    if (id < settings_store::scalar_count) return !settings->is_writable(id);
    int array = -1, index = 0;
    if (find_existing_element(*settings, name, array, index)) return !settings->is_indexed_writable(array, index);
    return false;
}

str setting_by_name(const str& name) {
    settings_store* settings = current_settings();
    if (!settings || name.is_empty()) return str();
    const int id = settings->find(name);
    if (id < settings_store::scalar_count) return settings->get(id);
    int array = -1, index = 0;
    if (settings->find_element(name, array, index)) return settings->get_indexed(array, index);
    return str();
}

str select_option(const str& value, const str& label, const str& current) {
    str out("<option value=\"");
    out += value;
    out += "\"";
    if (current == value) out += " selected";
    out += ">";
    out += label;
    out += "</option>\n";
    return out;
}

str select_option_number(int number, const str& label, int indexed_id, int index) {
    settings_store* settings = current_settings();
    str out("<option value=\"");
    out += str(number, 0);
    out += "\"";
    // Compared as numbers, not as text, so a stored "08" also selects option 8.
    if (settings && settings->get_indexed(indexed_id, index).value() == number) out += " selected";
    out += ">";
    out += label;
    out += "</option>\r\n";
    return out;
}

int field_number(const str& name, int prefix_length) {
    const str digits = name.substr(prefix_length, -1);
    return digits.is_number() ? digits.value() : -1;
}

str form_value(const str& name) {
    settings_store* settings = current_settings();
    const bool op = name.substr(0, 4) == "f_op";
    const bool arg = !op && name.substr(0, 5) == "f_arg";
    if (op || arg) {
        const int n = field_number(name, op ? 4 : 5);
        // field_number gives -1 for a name such as "f_opx", which must not reach get_indexed as an
        // index.
        if (!settings || n < 0) return str();
        const str key = settings->get_indexed(setting_id::fkey, n);
        // With fkey2 holding "speed 12 34", f_op2 gives "speed" and f_arg2 gives just "12".
        return op ? key.get_field(0, ' ') : key.get_field(1, ' ');
    }
    return setting_by_name(name);
}
