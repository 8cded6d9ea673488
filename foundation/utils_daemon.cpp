// The device daemon's forms of message framing, and IPv4 socket addresses
// from numeric host texts.
//
// The daemon's framing differs from the application's in two points: white
// space before a message stays part of that message, and a CR LF CR LF
// anywhere in the text ends the header block in preference to an earlier
// CR CR or LF LF.
#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <netinet/in.h>

#include "foundation/utils.h"

namespace {

const str content_length_name("Content-Length");
const str content_length_compact("l");

// The decimal value of a length header: blanks and tabs skipped, an
// optional "+", then the digits up to the first other byte. A negative
// value counts as 0; a value beyond INT_MAX stays at INT_MAX, which no
// buffer reaches.
long long length_value(const str& text) {
    const int n = text.length();
    int i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i < n && text[i] == '+') {
        i++;
    } else if (i < n && text[i] == '-') {
        return 0;
    }
    long long v = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; i++) {
        v = v * 10 + (text[i] - '0');
        if (v > INT_MAX) return INT_MAX;
    }
    return v;
}

}  // namespace

int utils::find_header_end_daemon(const str& text) {
    const int len = text.length();
    for (int i = 0; i + 3 < len; i++)
        if (text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n') return i + 4;
    for (int i = 0; i + 1 < len; i++)
        if (text[i] == text[i + 1] && (text[i] == '\r' || text[i] == '\n')) return i + 2;
    return 0;
}

str utils::get_body_daemon(const str& text) {
    const int h = find_header_end_daemon(text);
    if (h == 0) return str();
    return text.substr(h, -1);
}

long long utils::daemon_packet_length(const str& buffer, bool no_length_no_body) {
    const int h = find_header_end_daemon(buffer);
    if (h == 0) return 0;
    const str head = buffer.substr(0, h);
    if (head.get_record(content_length_name, content_length_compact, ':', str::lws).is_empty())
        return no_length_no_body ? h : buffer.length();
    return h + length_value(head.get_record_content(content_length_name, content_length_compact, ':', str::lws));
}

str utils::get_first_packet_daemon(const str& buffer, bool no_length_no_body) {
    const long long total = daemon_packet_length(buffer, no_length_no_body);
    if (total == 0 || buffer.length() < total) return str();
    return buffer.substr(0, static_cast<int>(total));
}

bool utils::setinetadr(sockaddr_in& address, int port, const str& host) {
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    if (port < 0 || port > 65535) return false;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_aton reads up to a NUL byte: a host with one inside is refused
    // rather than read in part.
    str text = host;
    for (int i = 0; i < text.length(); i++)
        if (text[i] == 0) return false;
    if (text.is_empty()) return false;
    return inet_aton(text.c_str(), &address.sin_addr) != 0;
}
