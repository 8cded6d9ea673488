#include "sip/message/sip_address.h"

#include "foundation/debug_log.h"
#include "sip/message/param_text.h"
#include "sip/message/text_scan.h"
#include "sip/message/url_text.h"

using namespace text_scan;

namespace {

// Characters of a parameter name or unquoted value.
constexpr byte_set token_chars{"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'`-.!%*_+~"};

// Reads "name=value;name;name=\"quoted\"" and hands each pair to `store`.
template <typename Store>
void scan_params(const str& text, Store store) {
    enum state_t { before_name, in_name, after_name, before_value, in_value, in_quoted, after_backslash, after_value };
    state_t state = before_name;
    const int n = text.length();
    int name_start = 0;
    int value_start = 0;
    int quote_start = 0;
    str name;
    str value;
    auto flush = [&]() {
        store(name, value);
        name = str();
        value = str();
    };
    for (int i = 0; i < n; i++) {
        const char c = text[i];
        switch (state) {
        case before_name:
            if (token_chars.contains(c)) {
                name_start = i;
                state = in_name;
            }
            break;
        case in_name:
            if (token_chars.contains(c)) break;
            name = piece(text, name_start, i);
            if (c == '=') {
                state = before_value;
            } else if (c == ';') {
                flush();
                state = before_name;
            } else {
                state = after_name;
            }
            break;
        case after_name:
            if (c == '=') {
                state = before_value;
            } else if (c == ';') {
                flush();
                state = before_name;
            }
            break;
        case before_value:
            if (is_lws(c)) break;
            if (c == '"') {
                quote_start = i;
                state = in_quoted;
            } else if (c == ';') {
                // "name=;next": an empty value, and the next parameter is
                // read as usual.
                flush();
                state = before_name;
            } else if (c == '[') {
                // An IPv6 reference ("received=[2001:db8::1]") as a whole.
                const int len = ipv6_reference_length(text, i);
                value_start = i;
                if (len > 0) i += len - 1;
                state = in_value;
            } else {
                value_start = i;
                state = in_value;
            }
            break;
        case in_value:
            if (token_chars.contains(c)) break;
            value = piece(text, value_start, i);
            flush();
            state = c == ';' ? before_name : after_value;
            break;
        case in_quoted:
            if (c == '"') {
                flush();
                state = after_value;
            } else if (c == '\\') {
                state = after_backslash;
            } else {
                value += c;
            }
            break;
        case after_backslash:
            value += c;
            state = in_quoted;
            break;
        case after_value:
            if (c == ';') state = before_name;
            break;
        }
    }
    switch (state) {
    case in_name:
        name = rest_from(text, name_start);
        flush();
        break;
    case after_name:
    case before_value:
        flush();
        break;
    case in_value:
        value = rest_from(text, value_start);
        flush();
        break;
    case in_quoted:
    case after_backslash:
        // An unterminated quoted value is kept as written.
        value = rest_from(text, quote_start);
        flush();
        break;
    case before_name:
    case after_value:
        break;
    }
}

// A parameter value as the scanner above reads it back: a token or an IPv6
// reference as it is, anything else as a quoted string.
void append_value(str& out, const str& value) {
    bool token = !value.is_empty();
    for (int i = 0; i < value.length() && token; i++) token = token_chars.contains(value[i]);
    const bool ipv6 = !value.is_empty() && ipv6_reference_length(value, 0) == value.length();
    out += token || ipv6 ? value : quote_string(value);
}

void append_params(str& out, const list_header_field& params, const str& tag) {
    for (const header_field& f : params) {
        out += ';';
        out += f.name;
        if (!f.value.is_empty()) {
            out += '=';
            append_value(out, f.value);
        }
    }
    if (!tag.is_empty()) {
        out += ";tag=";
        append_value(out, tag);
    }
}

}  // namespace

int split_name_addr(const str& text, str& display, str& uri, str& params) {
    const str value = text;  // the text may be one of the outputs
    str t = trim(value);
    display = str();
    uri = str();
    params = str();
    int result = 0;

    // An empty quoted name does not count as a display name here.
    const display_form form = take_display_name(t, display);
    if (form == display_form::bare || (form == display_form::quoted && !display.is_empty())) result = 1;
    t = trim(t);

    if (t.at(0) != '<') {
        const int semicolon = find_char(t, ';', 1);
        if (semicolon < 0) {
            uri = t;
        } else {
            uri = trim(piece(t, 0, semicolon));
            params = trim(rest_from(t, semicolon + 1));
            if (params.at(0) == ';') params = trim(rest_from(params, 1));
        }
        return result;
    }

    if (!split_bracketed_uri(t, uri, params)) log_strange_contact(value);
    return result;
}

sip_address::sip_address(const str& value) { parse(value); }

void sip_address::parse(const str& text_to_parse) {
    const str value = text_to_parse;  // may be one of this address's own fields
    if (value.is_empty()) {
        clear();
        return;
    }
    text = value;
    str param_text;
    name_addr = split_name_addr(value, display, uri, param_text);
    scan_params(param_text, [this](const str& name, const str& v) { add_param(name, v); });
}

str sip_address::print() const {
    str out;
    if (!display.is_empty()) {
        out += quote_string(display);
        out += ' ';
    }
    if (!uri.is_empty()) {
        out += '<';
        out += uri;
        out += '>';
    }
    append_params(out, params, tag);
    return out;
}

str sip_address::print_value() const {
    // A URI with ';', '?' or ',' needs angle brackets to keep its parts
    // apart from the header's parameters and list, and one with a quote or
    // an angle bracket would read back as a display name.
    bool plain_uri = true;
    for (const char c : {';', '?', ',', '"', '<', '>'}) plain_uri = plain_uri && find_char(uri, c) < 0;
    if (name_addr == 0 && display.is_empty() && plain_uri) {
        str out = uri;
        append_params(out, params, tag);
        return out;
    }
    return print();
}

void sip_address::update_text() {
    if (uri.is_empty())
        text = str();
    else if (display.is_empty() && params.empty() && tag.is_empty())
        text = uri;
    else
        text = print();
}

void sip_address::remove_tag() {
    tag = str();
    update_text();
}

void sip_address::add_param(const str& name, const str& value) {
    if (name == "tag")
        tag = value;
    else
        params.push_back(header_field(name, value));
}

str sip_address::get_param(const str& name) const {
    for (const header_field& f : params)
        if (f.name == name) return f.value;
    return str();
}

void sip_address::clear() {
    text = str();
    display = str();
    uri = str();
    tag = str();
    params.clear();
}

void parse_address_list(list_sip_address& list, const str& value) {
    // One pass over the value: each item is read where the last one ended.
    list_item_reader items(value, ',');
    str raw;
    while (items.next(raw)) {
        const str item = trim(raw);
        if (item.is_empty()) break;
        list.push_back(sip_address(item));
    }
}
