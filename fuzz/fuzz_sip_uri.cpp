// SIP URIs, name-addresses and the URL text functions from arbitrary bytes:
// every parser stays inside its input; a URI equals itself; a rebuilt URI
// splits into the parts it was built from; a printed address reads back
// into the same fields; escaping and unescaping are inverse.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sip/message/sip_address.h"
#include "sip/message/sip_uri.h"
#include "sip/message/url_text.h"

namespace {

std::string bytes(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

std::string fields(const list_header_field& l) {
    std::string out;
    for (const header_field& f : l) out += bytes(f.name) + "=" + bytes(f.value) + "\x01";
    return out;
}

std::string uri_parts(sip_uri& u) {
    u.parse();
    return bytes(u.scheme) + "\x02" + bytes(u.user) + "\x02" + bytes(u.password) + "\x02" + bytes(u.host) + "\x02" +
           bytes(u.port) + "\x02" + fields(u.params) + "\x02" + fields(u.headers);
}

std::string address_fields(const sip_address& a) {
    return bytes(a.display) + "\x02" + bytes(a.uri) + "\x02" + bytes(a.tag) + "\x02" + fields(a.params);
}

bool has_line_end(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// A host that a rebuilding print writes back as it was read.
bool plain_host(const str& host) {
    if (host.is_empty()) return false;
    if (host[0] == '[') {
        for (int i = 1; i < host.length() - 1; i++)
            if (!isxdigit(static_cast<unsigned char>(host[i])) && host[i] != ':' && host[i] != '.') return false;
        return host[host.length() - 1] == ']';
    }
    return is_host_name(host);
}

void exercise_uri(const str& input) {
    sip_uri u(input);
    check(u == u);
    const std::string before = uri_parts(u);
    check(bytes(u.print()) == bytes(input.strip_whitespace(str(" \t\r\n"))));
    // "x:5060" without user reads as a host and a port, not a scheme and a
    // host: such URIs are left out.
    const bool host_port_form = u.user.is_empty() && u.host.is_number();
    if (!u.scheme.is_empty() && plain_host(u.host) && !host_port_form && (!u.user.is_empty() || u.password.is_empty())) {
        u.modified = 1;
        sip_uri again(u.print());
        check(uri_parts(again) == before);
    }
    u.set_header(str("Replaces"), input);
    u.set_param(str("transport"), input);
    sip_uri rebuilt(u.print());
    rebuilt.parse();
}

void exercise_address(const str& input) {
    const sip_address a(input);
    const std::string before = address_fields(a);
    // Without a URI nothing separates display name and parameters; a URI
    // with angle brackets in it (from a display name without its closing
    // quote) cannot be written between angle brackets, and one with blanks
    // at its ends (after a '<' without '>') loses them.
    const std::string uri = bytes(a.uri);
    const bool plain_uri = !uri.empty() && uri.find_first_of("<>") == std::string::npos &&
                           uri.find_first_not_of(" \t\r\n") == 0 && uri.find_last_not_of(" \t\r\n") == uri.size() - 1;
    if (plain_uri && !has_line_end(bytes(a.display)) && !has_line_end(fields(a.params)) && !has_line_end(bytes(a.tag))) {
        check(address_fields(sip_address(a.print())) == before);
        check(address_fields(sip_address(a.print_value())) == before);
    }
    sip_address b = a;
    b.remove_tag();
    list_sip_address list;
    parse_address_list(list, input);
}

void exercise_text(const str& input) {
    str scheme, user, host, port, params, headers, display, url;
    parse_url(input, scheme, user, host, port, params, headers);
    parse_contact(input, display, url, params, 0);
    parse_contact(input, display, url, params, 1);
    for (int n = 0; n < 4; n++) get_list_item(input, n, ',');
    get_param(input, str("tag"), ';');
    has_param(input, str("lr"));
    via_param(input, str("branch"));
    get_auth_param(input, str("nonce"));
    get_url_header(input, 1);
    check(bytes(url_unescape(url_escape(input))) == bytes(input));
    check(bytes(url_unescape(header_escape(input))) == bytes(input));
    build_url(input, input, input, input, input, input);
    quote_string(input);
    url_param(input, str("maddr"));
    split_host_port(input, host, port);
    contact_user_host(input);
    contact_display(input);
    contact_port(input);
    contact_host_port(input, host, port);
    same_url_ignoring_port(input, input);
    complete_url(input, str());
    complete_url(input, str("pbx:5070"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const str input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    exercise_uri(input);
    exercise_address(input);
    exercise_text(input);
    return 0;
}
