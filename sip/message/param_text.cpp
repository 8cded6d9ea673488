/*
 * Splits parameter text into items and looks names up in them. list_item_reader keeps its position
 * between calls, while get_list_item, get_param and has_param each start a fresh one and so scan
 * from the beginning. via_param_reader drives the same reader with escapes limited to quotes and
 * filters its items, and via_param takes its value from what is left. Auth parameters go another
 * way: parse_auth_params cuts pairs off the front of the text and undoes backslash escapes in
 * quoted values.
 */
#include "sip/message/param_text.h"

#include "sip/message/text_scan.h"
#include "sip/message/via_value.h"

using namespace text_scan;

bool list_item_reader::next(str& item) {
    if (done) return false;
    // Starting each item in plain is correct because an item ends only at a separator met in that
    // state or at the end of the text. In a;"b;c" the second ';' is met in quoted, so the items
    // are a and "b;c".
    enum { plain, quoted, escaped, quoted_escaped } state = plain;
    const int n = text.length();
    int i = position;
    for (; i < n; i++) {
        const char c = text[i];
        if (state == escaped) {
            state = plain;
        } else if (state == quoted_escaped) {
            state = quoted;
        } else if (state == quoted) {
            if (c == '"')
                state = plain;
            else if (c == '\\')
                state = quoted_escaped;
        } else if (c == '"') {
            state = quoted;
        } else if (c == '\\' && escaping == anywhere) {
            state = escaped;
        } else if (c == separator) {
            break;
        }
    }
    item = piece(text, position, i);
    unclosed = state == quoted || state == quoted_escaped;
    // A separator as the last byte leaves position at n without setting done, so one more call
    // delivers the empty last item: "a;" gives "a", then "".
    if (i >= n)
        done = true;
    else
        position = i + 1;
    return true;
}

str get_list_item(const str& text, int n, char separator) {
    if (n < 0) return str();
    list_item_reader reader(text, separator);
    str item;
    for (int k = 0; k <= n; k++)
        if (!reader.next(item)) return str();
    return item;
}

namespace {

// When the trimmed item is "name=value" (name compared ignoring case) with a
// non-empty value: that value, trimmed, without its double quotes (an
// unclosed quote loses only the opening one).
bool named_value(const str& item, const str& name, str& value) {
    const int eq = find_char(item, '=');
    if (eq < 0 || param_name(item) != name) return false;
    value = trim(rest_from(item, eq + 1));
    if (value.is_empty()) return false;
    if (value.at(0) == '"') {
        // The length test keeps a lone quote from serving as its own closing quote. A value of ""
        // passes the emptiness test above, so it counts as found and yields empty text.
        const int end = value.length() > 1 && value[value.length() - 1] == '"' ? value.length() - 1 : value.length();
        value = piece(value, 1, end);
    }
    return true;
}

// The parameter text of a Via value, as split_via finds it.
via_parts split_parts(const str& via) {
    via_parts parts;
    split_via(via, parts);
    return parts;
}

}  // namespace

str get_param(const str& list, const str& name, char separator) {
    list_item_reader reader(list, separator);
    str raw, value;
    while (reader.next(raw)) {
        const str item = trim(raw);
        // Trimming comes first, so a blank item also ends the search: in "a=1; ;b=2" b is not
        // found.
        if (item.is_empty()) break;
        if (named_value(item, name, value)) return value;
    }
    return str();
}

bool has_param(const str& params, const str& name) {
    list_item_reader reader(params, ';');
    str item;
    while (reader.next(item)) {
        if (item.is_empty()) return false;
        if (param_name(item) == name) return true;
    }
    return false;
}

via_param_reader::via_param_reader(const str& via) : via_param_reader(split_parts(via)) {}

via_param_reader::via_param_reader(const via_parts& parts)
    : items(parts.params, ';', list_item_reader::in_quotes_only), any(parts.has_params) {}

bool via_param_reader::next(str& item) {
    // Without parameters the reader would still deliver one empty item and set passed_over.
    if (!any) return false;
    str raw;
    while (items.next(raw)) {
        item = trim(raw);
        if (!item.is_empty() && !items.open_quote()) return true;
        passed_over = true;
    }
    return false;
}

str param_name(const str& item) {
    const int eq = find_char(item, '=');
    return trim(eq < 0 ? item : piece(item, 0, eq));
}

str via_param(const str& via, const str& name) {
    via_param_reader reader(via);
    str item, value;
    while (reader.next(item))
        if (named_value(item, name, value)) return value;
    return str();
}

list_header_field parse_auth_params(const str& text) {
    list_header_field pairs;
    str rest = text;
    while (!rest.is_empty()) {
        const int eq = find_char(rest, '=');
        // Stops at text without '=' or with an empty name. Otherwise at least the name and '=' are
        // consumed, so the loop ends.
        if (eq <= 0) break;
        const str name = trim(piece(rest, 0, eq));
        int i = eq + 1;
        const int n = rest.length();
        while (i < n && is_lws(rest[i])) i++;

        str value;
        if (rest.at(i) == '"') {
            i++;
            while (i < n && rest[i] != '"') {
                // The byte after a backslash is copied unexamined, so \" does not close the value;
                // a backslash ending the text is kept.
                if (rest[i] == '\\' && i + 1 < n) i++;
                value += rest[i];
                i++;
            }
            // After the closing quote, one byte (normally the ',') goes too.
            rest = i < n ? rest_from(rest, i + 2) : str();
        } else {
            const int start = i;
            while (i < n && rest[i] != ',') i += rest[i] == '\\' ? 2 : 1;
            // A backslash as the last byte makes the step of two overshoot n.
            if (i > n) i = n;
            value = piece(rest, start, i);
            rest = rest_from(rest, i);
        }

        rest = trim(rest);
        pairs.push_back(header_field(name, value));
        // Removes the comma left by an unquoted value, or by a quoted one with a blank before its
        // comma.
        if (rest.at(0) == ',') rest = trim(rest_from(rest, 1));
    }
    return pairs;
}

str get_auth_param(const str& text, const str& name) {
    const list_header_field pairs = parse_auth_params(text);
    for (const header_field& f : pairs)
        if (f.name == name) return f.value;
    return str();
}
