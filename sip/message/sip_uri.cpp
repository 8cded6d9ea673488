#include "sip/message/sip_uri.h"

#include "sip/message/text_scan.h"

using namespace text_scan;

namespace {

const char* const upper_hex = "0123456789ABCDEF";

// The first field of that name (case ignored); null when there is none.
const header_field* find_field(const list_header_field& list, const str& name) {
    for (const header_field& f : list)
        if (f.name == name) return &f;
    return nullptr;
}

// Gives every field of that name the value, or appends one.
void set_field(list_header_field& list, const str& name, const str& value) {
    bool found = false;
    for (header_field& f : list) {
        if (f.name == name) {
            f.value = value;
            found = true;
        }
    }
    if (!found) list.push_back(header_field(name, value));
}

// Position of the first byte of `stops` at or after `from`; the length of
// the text when there is none.
int find_any(const str& s, const char* stops, int from) {
    for (int i = from; i < s.length(); i++)
        for (const char* p = stops; *p; p++)
            if (s[i] == *p) return i;
    return s.length();
}

// Parameters whose presence alone makes two URIs differ.
bool must_be_in_both(const str& name) {
    return name == "user" || name == "ttl" || name == "method" || name == "maddr";
}

// Every parameter of `a` that `b` has too carries the same value, and the
// parameters that must be in both are. A repeated name counts once, with
// its first value.
bool params_agree(const list_header_field& a, const list_header_field& b) {
    for (const header_field& f : a) {
        if (find_field(a, f.name) != &f) continue;
        const header_field* g = find_field(b, f.name);
        if (!g) {
            if (must_be_in_both(f.name)) return false;
            continue;
        }
        if (f.value != g->value) return false;
    }
    return true;
}

// The k-th header of a name in `a` has the value of the k-th header of that
// name in `b`.
bool headers_agree(const list_header_field& a, const list_header_field& b) {
    for (const header_field& f : a) {
        int k = 0;
        for (const header_field& e : a) {
            if (&e == &f) break;
            if (e.name == f.name) k++;
        }
        const header_field* g = nullptr;
        for (const header_field& e : b) {
            if (e.name == f.name && k-- == 0) {
                g = &e;
                break;
            }
        }
        if (!g || f.value != g->value) return false;
    }
    return true;
}

}  // namespace

sip_uri::sip_uri(const str& uri_text) : text(uri_text), needs_parse(1) {}

sip_uri::sip_uri(const str& scheme, const str& user, const str& host, const str& port)
    : needs_parse(0), modified(1), scheme(scheme), user(user), host(host), port(port) {}

void sip_uri::assign(const str& uri_text) {
    text = uri_text;
    needs_parse = 1;
    modified = 0;
}

void sip_uri::parse() {
    if (needs_parse) do_parse();
}

void sip_uri::do_parse() {
    const str t = trim(text);
    clear();
    text = t;

    // User information: everything before the first '@'.
    str userinfo;
    str rest = t;
    const int at = find_char(t, '@');
    if (at >= 0) {
        userinfo = piece(t, 0, at);
        rest = rest_from(t, at + 1);
    }

    bool user_done = false;
    if (at < 0) {
        // "gw:5060" is a host and a port, not a scheme and a host.
        const int n = scheme_length(rest);
        if (rest.at(n) == ':' && !rest_from(rest, n + 1).get_field(0, ';').is_number()) {
            scheme = piece(rest, 0, n);
            rest = rest_from(rest, n + 1);
        }
    } else {
        const int n = scheme_length(userinfo);
        if (userinfo.at(n) == ':') {
            scheme = piece(userinfo, 0, n);
            userinfo = rest_from(userinfo, n + 1);
        } else if (n == userinfo.length()) {
            user = userinfo;
            user_done = true;
        }
    }

    if (at >= 0 && !user_done) {
        // The first ':' that is not part of an escape ends the user.
        int i = 0;
        while (i < userinfo.length() && userinfo[i] != ':') i += is_escape_at(userinfo, i) ? 3 : 1;
        if (i < userinfo.length()) {
            user = unescape(piece(userinfo, 0, i));
            password = unescape(rest_from(userinfo, i + 1));
        } else {
            user = unescape(userinfo);
        }
    }

    // Host: up to ';', '?' or ':', an IPv6 reference as a whole.
    const int v6 = ipv6_reference_length(rest, 0);
    const int host_end = v6 > 0 ? v6 : find_any(rest, ";?:", 0);
    host = piece(rest, 0, host_end);
    rest = rest_from(rest, host_end);
    if (rest.is_empty()) return;

    if (rest.at(0) == ':') {
        int i = 1;
        while (i < rest.length() && url_digit_chars.contains(rest[i])) i++;
        port = piece(rest, 1, i);
        rest = rest_from(rest, i);
    }

    while (rest.at(0) == ';') {
        const int name_end = find_any(rest, "=;?", 1);
        const str name = piece(rest, 1, name_end);
        str value;
        int next = name_end;
        if (rest.at(name_end) == '=') {
            next = find_any(rest, ";?", name_end + 1);
            value = piece(rest, name_end + 1, next);
        }
        if (!name.is_empty()) params.push_back(header_field(unescape(name), unescape(value)));
        rest = rest_from(rest, next);
    }

    if (rest.at(0) == '?') {
        int i = 1;
        while (i < rest.length()) {
            const int name_end = find_any(rest, "=&", i);
            const str name = piece(rest, i, name_end);
            str value;
            int next = name_end;
            // A header without '=' has an empty value; the next header
            // starts after its '&'.
            if (rest.at(name_end) == '=') {
                next = find_any(rest, "&", name_end + 1);
                value = piece(rest, name_end + 1, next);
            }
            if (!name.is_empty()) headers.push_back(header_field(unescape(name), unescape(value)));
            i = next + 1;
        }
    }
}

str sip_uri::get_param(const str& name) {
    parse();
    const header_field* f = find_field(params, name);
    return f ? f->value : str();
}

bool sip_uri::has_param(const str& name) {
    parse();
    return find_field(params, name) != nullptr;
}

str sip_uri::get_header(const str& name) {
    parse();
    const header_field* f = find_field(headers, name);
    return f ? f->value : str();
}

void sip_uri::set_param(const str& name, const str& value) {
    parse();
    set_field(params, name, value);
    modified = 1;
}

void sip_uri::set_header(const str& name, const str& value) {
    parse();
    set_field(headers, name, value);
    modified = 1;
}

void sip_uri::clear() {
    text = str();
    needs_parse = 0;
    modified = 0;
    scheme = str();
    user = str();
    password = str();
    host = str();
    port = str();
    params.clear();
    headers.clear();
}

str sip_uri::print() {
    if (!modified) return text;
    modified = 0;
    str out;
    if (!scheme.is_empty()) {
        out += scheme;
        out += ':';
    }
    if (!user.is_empty()) {
        out += escape(user, uri_user_chars, upper_hex);
        if (!password.is_empty()) {
            out += ':';
            out += escape(password, uri_user_chars, upper_hex);
        }
        out += '@';
    }
    if (!host.is_empty()) {
        out += host;
        if (!port.is_empty()) {
            out += ':';
            out += port;
        }
        for (const header_field& f : params) {
            out += ';';
            out += escape(f.name, uri_param_chars, upper_hex);
            if (!f.value.is_empty()) {
                out += '=';
                out += escape(f.value, uri_param_chars, upper_hex);
            }
        }
        bool first = true;
        for (const header_field& f : headers) {
            out += first ? '?' : '&';
            first = false;
            out += escape(f.name, uri_header_chars, upper_hex);
            if (!f.value.is_empty()) {
                out += '=';
                out += escape(f.value, uri_header_chars, upper_hex);
            }
        }
    }
    text = out;
    // The parts describe the new text.
    needs_parse = 0;
    return text;
}

bool sip_uri::empty() { return print().is_empty(); }

bool sip_uri::operator==(const sip_uri& other) const {
    sip_uri a(*this);
    sip_uri b(other);
    a.parse();
    b.parse();
    if (a.scheme != b.scheme || a.host != b.host || a.port != b.port) return false;
    if (!a.user.compare_sensitiv(b.user) || !a.password.compare_sensitiv(b.password)) return false;
    if (a.headers.size() != b.headers.size()) return false;
    if (!params_agree(a.params, b.params) || !params_agree(b.params, a.params)) return false;
    return headers_agree(a.headers, b.headers);
}
