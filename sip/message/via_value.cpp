#include "sip/message/via_value.h"

#include "sip/message/param_text.h"
#include "sip/message/text_scan.h"

using namespace text_scan;

namespace {

// The token characters of the SIP grammar.
constexpr byte_set token_chars{"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-.!%*_+`'~"};
// A host name or an IPv4 address.
constexpr byte_set name_chars{"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-"};
// The inside of an IPv6 reference (an IPv4 tail included).
constexpr byte_set ipv6_chars{"0123456789abcdefABCDEF:."};

// Reads the Via value from the front, one grammar element at a time; each
// step leaves `at` after what it took.
class via_scanner {
public:
    explicit via_scanner(const str& text) : text(text), n(text.length()) {}

    // Whitespace (blanks, tabs, and the CR and LF of a folded line); true
    // when there was some.
    bool skip_space() {
        const int start = at;
        while (at < n && is_lws(text[at])) at++;
        return at > start;
    }
    bool take(char c) {
        if (at >= n || text[at] != c) return false;
        at++;
        return true;
    }
    // The longest run of bytes of the set; empty when none is there.
    str run_of(const byte_set& chars) {
        const int start = at;
        while (at < n && chars.contains(text[at])) at++;
        return piece(text, start, at);
    }
    bool at_end() const { return at >= n; }

private:
    const str& text;
    const int n;
    int at = 0;
};

bool read_protocol(via_scanner& scan, via_parts& parts) {
    str tokens[3];
    for (int k = 0; k < 3; k++) {
        if (k > 0) {
            scan.skip_space();
            if (!scan.take('/')) return false;
            scan.skip_space();
        }
        tokens[k] = scan.run_of(token_chars);
        if (tokens[k].is_empty()) return false;
    }
    parts.protocol = tokens[0] + "/" + tokens[1] + "/" + tokens[2];
    parts.transport = tokens[2];
    return true;
}

bool read_sent_by(via_scanner& scan, via_parts& parts) {
    if (scan.take('[')) {
        const str inside = scan.run_of(ipv6_chars);
        if (inside.is_empty() || !scan.take(']')) return false;
        parts.host = str("[") + inside + "]";
    } else {
        parts.host = scan.run_of(name_chars);
        if (parts.host.is_empty()) return false;
    }
    scan.skip_space();
    if (!scan.take(':')) return true;
    scan.skip_space();
    parts.port = scan.run_of(url_digit_chars);
    return !parts.port.is_empty() && parts.port.length() <= 5 && parts.port.value() > 0 &&
           parts.port.value() <= 65535;
}

}  // namespace

bool split_via(const str& via, via_parts& parts) {
    parts = via_parts();
    const int semicolon = find_char(via, ';');
    parts.has_params = semicolon >= 0;
    if (parts.has_params) parts.params = rest_from(via, semicolon + 1);
    const str head = semicolon < 0 ? via : piece(via, 0, semicolon);
    via_scanner scan(head);
    scan.skip_space();
    if (!read_protocol(scan, parts) || !scan.skip_space() || !read_sent_by(scan, parts)) return false;
    scan.skip_space();
    return scan.at_end();
}

str sent_by_text(const via_parts& parts) {
    return parts.port.is_empty() ? parts.host : parts.host + ":" + parts.port;
}

int sent_by_port(const via_parts& parts, const str& transport) {
    if (!parts.port.is_empty()) return parts.port.value();
    return transport == "tls" ? 5061 : 5060;
}

bool has_via_param(const str& via, const str& name) {
    via_param_reader reader(via);
    str item;
    while (reader.next(item))
        if (param_name(item) == name) return true;
    return false;
}
