// Parameter lists as text: items of a separated list (quotes respected),
// name=value lookups in ';' lists, the parameters of a Via value, and the
// auth-param lists of Digest challenges and credentials.
#ifndef SIP_MESSAGE_PARAM_TEXT_H
#define SIP_MESSAGE_PARAM_TEXT_H

#include "foundation/header_field.h"
#include "foundation/str.h"

// Reads the items of a separated list one after the other in one pass: a
// separator inside double quotes or after a backslash does not split. An
// empty text has one empty item; a text ending in a separator has an empty
// last item.
class list_item_reader {
public:
    list_item_reader(const str& text, char separator) : text(text), separator(separator) {}
    // The next item as written (quotes, backslashes and blanks kept); false
    // when the list has no further item.
    bool next(str& item);

private:
    str text;
    char separator;
    int position = 0;
    bool done = false;
};

// Item n (from 0) of the list, as written (quotes, backslashes and blanks
// kept). A separator inside double quotes or after a backslash does not
// split. Empty when the list has fewer items.
str get_list_item(const str& text, int n, char separator);

// The value of the first item "name=value" of the list (name compared
// ignoring case), trimmed, without its double quotes. An item without a
// value does not count; an empty item ends the search.
str get_param(const str& list, const str& name, char separator);

// True when a ';' item of the parameter text has that name, with or without
// a value.
bool has_param(const str& params, const str& name);

// The value of a parameter of a Via value ("branch", "received", "rport").
str via_param(const str& via, const str& name);

// The (name, value) pairs of an auth-param list (the text after "Digest"),
// in text order; quoted values lose their quotes and backslash escapes.
list_header_field parse_auth_params(const str& text);
// The value of the first auth-param of that name (case ignored).
str get_auth_param(const str& text, const str& name);

#endif
