// Parameter lists of the form name=value, name="value" (as in the HTTP Digest
// headers) and dotted-quad address texts.
#include "foundation/utils.h"

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool all_digits(const str& text) {
    for (int i = 0; i < text.length(); i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

list_header_field utils::parse_parameters(const str& text) {
    static const str equals("=");
    list_header_field list;
    str rest = text;
    while (!rest.is_empty()) {
        const int p = rest.find(equals);
        if (p <= 0) break;
        const str name = rest.substr(0, p).strip_whitespace(str::lws);
        const int len = rest.length();
        int i = p + 1;
        while (i < len && is_whitespace(rest[i])) i++;
        str value;
        if (i < len && rest[i] == '"') {
            // Quoted: a backslash takes the next byte as it is; an unterminated
            // quote runs to the end. The byte after the closing quote (the
            // comma, as a rule) goes with it.
            i++;
            bool closed = false;
            while (i < len) {
                const char c = rest[i];
                if (c == '\\') {
                    if (i + 1 < len) value += rest[i + 1];
                    i += 2;
                } else if (c == '"') {
                    closed = true;
                    i++;
                    break;
                } else {
                    value += c;
                    i++;
                }
            }
            if (closed && i < len) i++;
        } else {
            // Plain: up to the next comma that no backslash escapes.
            const int start = i;
            while (i < len && rest[i] != ',') i += (rest[i] == '\\' && i + 1 < len) ? 2 : 1;
            value = rest.substr(start, i - start);
        }
        rest = i < len ? rest.substr(i, -1).strip_whitespace(str::lws) : str();
        list.push_back(header_field(name, value));
        if (rest.at(0) == ',') rest = rest.substr(1, -1).strip_whitespace(str::lws);
    }
    return list;
}

str utils::get_parameter(const str& text, const str& name) {
    const list_header_field list = parse_parameters(text);
    for (const header_field& field : list)
        if (field.name == name) return field.value;
    return str();
}

bool utils::is_dotted_quad(const str& text) {
    for (int n = 0; n < 4; n++) {
        const str field = text.get_field(n, '.');
        if (field.is_empty() || !all_digits(field)) return false;
    }
    return true;
}

str utils::int2ip(int a, int b, int c, int d) {
    str out(a, 0);
    out += '.';
    out += str(b, 0);
    out += '.';
    out += str(c, 0);
    out += '.';
    out += str(d, 0);
    return out;
}
