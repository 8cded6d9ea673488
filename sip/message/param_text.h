// Parameter lists as text: items of a separated list (quotes respected),
// name=value lookups in ';' lists, the parameters of a Via value, and the
// auth-param lists of Digest challenges and credentials.
#ifndef SIP_MESSAGE_PARAM_TEXT_H
#define SIP_MESSAGE_PARAM_TEXT_H

#include "foundation/header_field.h"
#include "foundation/str.h"

struct via_parts;

// Reads the items of a separated list one after the other in one pass: a
// separator inside double quotes does not split, nor, unless the reader is
// told that backslashes escape only inside quotes, one after a backslash.
// An empty text has one empty item; a text ending in a separator has an
// empty last item.
class list_item_reader {
public:
    // Where a backslash takes the next byte with it. The Via grammar has
    // escapes in quoted strings only: elsewhere its backslash is a byte like
    // any other, so that a separator after it still splits.
    enum escapes { anywhere, in_quotes_only };

    list_item_reader(const str& text, char separator, escapes escaping = anywhere)
        : text(text), separator(separator), escaping(escaping) {}
    // The next item as written (quotes, backslashes and blanks kept); false
    // when the list has no further item.
    bool next(str& item);
    // Whether the item last read ended inside double quotes: its quote was
    // never closed, so it holds the rest of the text.
    bool open_quote() const { return unclosed; }

private:
    str text;
    char separator;
    escapes escaping;
    int position = 0;
    bool done = false;
    bool unclosed = false;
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

// The parameters of a Via value (the ';' items after its sent-by, as
// split_via finds them), read the one way that every reader and writer of
// Via parameters shares, so that a parameter the receive path writes is the
// one every later reader finds: a backslash escapes only inside quotes;
// each item trimmed; an empty item (";;", "; ;", a ';' at the end) is read
// past, and so is an item whose quote is never closed (it holds the rest of
// the value): neither is a parameter.
class via_param_reader {
public:
    explicit via_param_reader(const str& via);
    explicit via_param_reader(const via_parts& parts);
    // The next parameter, trimmed; false when there is none.
    bool next(str& item);
    // Whether an empty item or one with an unclosed quote was read past.
    bool skipped() const { return passed_over; }

private:
    list_item_reader items;
    bool any = false;
    bool passed_over = false;
};

// The name of a parameter item: the text before its '=', trimmed.
str param_name(const str& item);

// The value of the first parameter of that name (case ignored) with a
// non-empty value, without its double quotes; empty when there is none.
str via_param(const str& via, const str& name);

// The (name, value) pairs of an auth-param list (the text after "Digest"),
// in text order; quoted values lose their quotes and backslash escapes.
list_header_field parse_auth_params(const str& text);
// The value of the first auth-param of that name (case ignored).
str get_auth_param(const str& text, const str& name);

#endif
