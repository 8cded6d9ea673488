/*
 * Takes SIP URLs, name-addresses and "host:port" texts apart, and puts URLs and quoted strings
 * together. A name-address passes through parse_contact first, which removes the display name and
 * brackets, and the URL it yields then goes to parse_url; url_parts runs both steps for the
 * contact_ functions. parse_url decodes the user but hands out host, port, parameters and headers
 * as written, which is also how build_url expects port, parameters and headers. Functions that
 * write to reference outputs do so without keeping any state between calls.
 */
#include "sip/message/url_text.h"

#include "foundation/debug_log.h"
#include "sip/message/text_scan.h"

using namespace text_scan;

namespace {

const char* const lower_hex = "0123456789abcdef";
const char* const upper_hex = "0123456789ABCDEF";
// The text is built at the first call, so it does not depend on the order in which static objects
// of other sources are initialised.
const str& default_port() {
    static const str port("5060");
    return port;
}

// Reads user characters and %XX escapes from position i, decoding into
// `out`; returns the position of the first other byte.
int scan_user(const str& t, int i, str& out) {
    // ':' and '@' are outside the user set and end the scan, as does a '%' without two hexadecimal
    // digits. `out` is appended to and not cleared, which lets parse_url add the password behind
    // the user.
    const int n = t.length();
    while (i < n) {
        if (uri_user_chars.contains(t[i])) {
            out += t[i];
            i++;
        } else if (is_escape_at(t, i)) {
            out += static_cast<char>(hex_value(t[i + 1]) * 16 + hex_value(t[i + 2]));
            i += 3;
        } else {
            break;
        }
    }
    return i;
}

// The parts of the URL of a name-address or bare URL.
struct url_parts {
    // Parameters outside the URL are dropped. From "<sip:a@b;x=1>;q=2" url_params gets "x=1" and q
    // is lost; in a bare "sip:a@b;x=1" the x belongs to the contact, so url_params stays empty.
    explicit url_parts(const str& text) {
        str params;
        parse_contact(text, display, url, params, 0);
        parse_url(url, scheme, user, host, port, url_params, headers);
    }
    str display, url, scheme, user, host, port, url_params, headers;
};

}  // namespace

void parse_url(const str& text, str& scheme, str& user, str& host, str& port, str& params, str& headers) {
    str t = trim(text);  // taken before the outputs are cleared: the text may be one of them
    scheme = str();
    user = str();
    host = str();
    port = str();
    params = str();
    headers = str();

    // Scheme, unless the text is a name followed by a port ("pbx:5060").
    const int n = scheme_length(t);
    if (t.at(n) == ':') {
        const str rest = rest_from(t, n + 1);
        // Only the text up to the first ';' is tested, so "pbx:5060;lr" is read as host and port
        // as well.
        if (!rest.get_field(0, ';').is_number()) {
            scheme = piece(t, 0, n);
            t = rest;
        }
    }

    // User and password, when there is an '@' anywhere.
    if (find_char(t, '@') >= 0) {
        // The password stays in `user`, behind a ':' and decoded: "alice:p%40ss@h" gives the user
        // "alice:p@ss".
        int i = scan_user(t, 0, user);
        if (t.at(i) == ':') {
            user += ':';
            i = scan_user(t, i + 1, user);
        }
        t = rest_from(t, i + 1);
    }

    // Host, an IPv6 reference as a whole.
    int host_end = ipv6_reference_length(t, 0);
    // The colons inside an IPv6 reference must not end the host. "[::1]:5070" has a reference of
    // length 5, which leaves ":5070" for the port.
    if (host_end == 0) {
        while (host_end < t.length() && t[host_end] != ';' && t[host_end] != '?' && t[host_end] != ':') host_end++;
    }
    host = trim(piece(t, 0, host_end));
    t = trim(rest_from(t, host_end));

    if (t.at(0) == ':') {
        int i = 1;
        while (i < t.length() && url_digit_chars.contains(t[i])) i++;
        port = trim(piece(t, 1, i));
        t = trim(rest_from(t, i));
    }

    if (t.at(0) == '?') {
        headers = trim(rest_from(t, 1));
    } else {
        // Having ';' in the strip set removes the separator before the first parameter: ";lr?a=b"
        // gives the parameters "lr" and the headers "a=b".
        static const str param_trim("; \t");
        params = t.get_field(0, '?').strip_whitespace(param_trim);
        headers = t.get_rest(1, '?');
    }
}

// The result is 1 when a quoted string or an unquoted '<' was found, even if the display name is
// empty: "<sip:a@b>" gives 1, a bare "sip:a@b" gives 0.
int parse_contact(const str& text, str& display, str& url, str& params, int url_only) {
    const str input = text;  // the text may be one of the outputs
    str t = trim(input);
    display = str();
    url = str();
    params = str();
    int result = 0;

    if (take_display_name(t, display) != display_form::none) result = 1;
    t = trim(t);

    if (t.at(0) == '<') {
        // Without a closing '>' the rest of the text still becomes the URL; the case is only
        // logged.
        if (!split_bracketed_uri(t, url, params)) log_strange_contact(input);
        return result;
    }
    // Without brackets a ';' could belong to the URL or to the contact. With url_only set it stays
    // in the URL; otherwise "sip:a@b;tag=1" is cut into "sip:a@b" and "tag=1".
    if (url_only) {
        url = t;
        return result;
    }
    const int semicolon = find_char(t, ';', 1);
    if (semicolon < 0) {
        url = t;
        return result;
    }
    url = trim(piece(t, 0, semicolon));
    params = trim(rest_from(t, semicolon + 1));
    if (params.at(0) == ';') params = trim(rest_from(params, 1));
    return result;
}

str url_unescape(const str& text) { return unescape(text); }

str get_url_header(const str& headers, int n) {
    static const str ampersand("&");
    // Splitting comes before decoding, so that an escaped '&' does not separate headers: field 0
    // of "a=1%262&b=3" is "a=1&2".
    return unescape(headers.get_field(n, ampersand));
}

str url_escape(const str& text) { return escape(text, uri_user_chars, lower_hex); }

str header_escape(const str& text) { return escape(text, uri_header_chars, upper_hex); }

str build_url(const str& scheme, const str& user, const str& host, const str& port, const str& params,
              const str& headers) {
    str out = scheme.is_empty() ? str("sip") : scheme;
    out += ':';
    if (!user.is_empty()) {
        out += url_escape(user);
        out += '@';
    }
    // Host names and dotted addresses pass unchanged, and so does an IPv6
    // reference, whose brackets and colons are part of the host.
    out += !host.is_empty() && ipv6_reference_length(host, 0) == host.length() ? host : url_escape(host);
    if (!port.is_empty()) {
        out += ':';
        out += port;
    }
    if (!params.is_empty()) {
        // parse_url hands out parameters without their leading ';', while other callers may pass
        // it along; both forms end up with one.
        if (params.at(0) != ';') out += ';';
        out += params;
    }
    if (!headers.is_empty()) {
        out += '?';
        out += headers;
    }
    return out;
}

str quote_string(const str& text) {
    str out("\"");
    for (int i = 0; i < text.length(); i++) {
        const char c = text[i];
        // CR and LF are replaced one by one, so a CRLF becomes two blanks.
        if (c == '\r' || c == '\n') {
            // A quoted string cannot carry a line end, not even escaped.
            out += ' ';
            continue;
        }
        if (!quoted_text_chars.contains(c)) out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// An empty text passes. An IPv6 reference or a "host:port" does not, because brackets and ':' are
// outside the set.
bool is_host_name(const str& text) {
    for (int i = 0; i < text.length(); i++)
        if (!url_host_chars.contains(text[i])) return false;
    return true;
}

str url_param(const str& url, const str& name) {
    str scheme, user, host, port, params, headers;
    parse_url(url, scheme, user, host, port, params, headers);
    return get_param(params, name, ';');
}

void split_host_port(const str& host_port, str& host, str& port) {
    const str text = host_port;  // the text may be one of the outputs
    // The default is set first and stays unless a ':' follows the host: "h;x=1" gives "h" and
    // "5060".
    port = default_port();
    // An IPv6 reference is the host as a whole; a port may follow it.
    const int v6 = ipv6_reference_length(text, 0);
    if (v6 > 0) {
        host = piece(text, 0, v6);
        if (text.at(v6) == ':') port = rest_from(text, v6 + 1);
        return;
    }
    for (int i = 0; i < text.length(); i++) {
        const char c = text[i];
        if (c == ':') {
            host = piece(text, 0, i);
            port = rest_from(text, i + 1);
            return;
        }
        if (c == ';' || c == ',' || c == '>') {
            host = piece(text, 0, i);
            return;
        }
    }
    host = text;
}

str contact_user_host(const str& text) {
    const url_parts u(text);
    if (u.host.is_empty()) return u.user;
    return u.user + "@" + u.host;
}

str contact_user(const str& text) { return url_parts(text).user; }

str contact_host(const str& text) { return url_parts(text).host; }

str host_without_brackets(const str& host) {
    // The length test comes first because an empty host has no byte to index.
    if (host.length() >= 2 && host[0] == '[' && host[host.length() - 1] == ']')
        return host.substr(1, host.length() - 2);
    return host;
}

str contact_display(const str& text) { return url_parts(text).display; }

int contact_port(const str& text) {
    const url_parts u(text);
    return u.port.is_empty() ? 5060 : u.port.value();
}

void contact_host_port(const str& text, str& host, str& port) {
    const url_parts u(text);
    // The port stays empty when the URL has none, unlike in contact_port, which then returns 5060.
    host = u.host.is_empty() ? u.user : u.host;
    port = u.port;
}

bool same_url_ignoring_port(const str& a, const str& b) {
    if (a == b) return true;
    str scheme_a, user_a, host_a, port_a, params_a, headers_a;
    str scheme_b, user_b, host_b, port_b, params_b, headers_b;
    parse_url(a, scheme_a, user_a, host_a, port_a, params_a, headers_a);
    parse_url(b, scheme_b, user_b, host_b, port_b, params_b, headers_b);
    if (scheme_a != scheme_b || user_a != user_b || host_a != host_b) return false;
    if (port_a == port_b) return true;
    // Only a missing port and an explicit 5060 count as equal; "h" and "h:5070" remain different.
    // Parameters and headers are not compared.
    if ((port_a.is_empty() && port_b == default_port()) || (port_b.is_empty() && port_a == default_port())) {
        debug_log(1, "Received different URL (%.*s, %.*s), different ports are ignored\n", a.length(),
                  a.is_empty() ? "" : a.data(), b.length(), b.is_empty() ? "" : b.data());
        return true;
    }
    return false;
}

str complete_url(const str& text, const str& default_host) {
    str scheme, user, host, port, params, headers;
    if (default_host.is_empty()) {
        parse_url(text, scheme, user, host, port, params, headers);
        // Without a default host the text must already name a host. A plain number such as "1234"
        // is parsed as one and is rejected with an empty result.
        return !host.is_empty() && !host.is_number() ? text : str();
    }
    str display, url, contact_params;
    const bool name_address = parse_contact(text, display, url, contact_params, 0) != 0;
    // A bare text is parsed whole, because parse_contact has cut its ';' parameters off `url`.
    parse_url(name_address ? url : text, scheme, user, host, port, params, headers);
    // Without an '@' the name was parsed as the host. "1234" with the default "pbx:5070" becomes
    // "sip:1234@pbx:5070"; a port given in the text is replaced.
    if (user.is_empty()) {
        user = host;
        host = default_host.get_field(0, ':');
        port = default_host.get_field(1, ':');
    }
    return build_url(scheme, user, host, port, params, headers);
}
