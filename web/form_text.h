// The small text functions that the template commands, the form actions and
// the list pages share: form decoding, character references, HTML option
// lines and the current value of a form field.
#ifndef WEB_FORM_TEXT_H
#define WEB_FORM_TEXT_H

#include "foundation/str.h"

// A query or form body as record text, one line per field, "name:value":
// "+" becomes a blank, "&" a line feed, "=" a colon and "%xx" its byte (a
// non-hexadecimal digit there counts as 32); a "%" with fewer than two
// characters after it is copied.
str form_decode(const str& text);

// One "&#n" reference (no semicolon) per 16-bit character of the UTF-8 text,
// the form `numeric_refs_to_utf8` reads back.
str utf8_to_numeric_refs(const str& text);

// Text for an HTML attribute value or a table cell: "&", "<", ">", both
// quotes and the control bytes as character references, so that nothing in
// it can close the attribute or open a tag; UTF-8 stays as it is.
str html_attribute(const str& text);

class settings_store;
// The indexed setting and index of an element name ("user_name3") that
// names an element within the setting's range; false otherwise.
bool find_existing_element(const settings_store& settings, const str& name, int& array, int& index);

// True when the scalar setting, or the element of an indexed setting, of
// that full name exists and is not writable.
bool setting_is_locked(const str& name);

// The current value of a setting by its full name ("user_name3", "fkey0",
// "http_port"); empty for a name that is no setting.
str setting_by_name(const str& name);

// "<option value=...>label</option>" lines, marked selected when the current
// value equals the option's value (`select_option`) or when the indexed
// setting's element has the decimal value N (`select_option_number`).
str select_option(const str& value, const str& label, const str& current);
str select_option_number(int number, const str& label, int indexed_id, int index);

// The current value of a form field: "f_opN" the type word of function key
// N, "f_argN" its second word, any other name the setting of that name.
str form_value(const str& name);

// The number after a field name's prefix ("f_op2" and 4 give 2); -1 when
// there are no digits.
int field_number(const str& name, int prefix_length);

// What an `inpass` field shows in place of a stored password; a form that
// sends it back leaves the password as it is.
extern const char* const password_placeholder;

#endif
