#include "lid/core/icmp_reports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/board.h"
#include "foundation/clock.h"
#include "lid/core/interface_address.h"
#include "lid/core/lpcp.h"
#include "lid/core/tunnels.h"

int icmp_socket = -1;

namespace {

constexpr int icmp_header_size = 8;
constexpr int min_ipv4_header = 20;
constexpr int udp_ports_size = 4;  // source and destination port of the UDP header
constexpr int udp_header_size = 8;
constexpr int protocol_udp = 17;

// Length of the IPv4 header that begins at p, from its IHL field.
int ipv4_header_length(const unsigned char* p) { return (p[0] & 15) * 4; }

int big_endian_16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

// Where the original datagram field of an ICMP error ends: a message with
// RFC 4884 extensions (destination unreachable, time exceeded, parameter
// problem) gives that field's length in 32-bit words in byte 5 of its
// header; without one it runs to the end of the message.
int original_datagram_end(const unsigned char* icmp_header, int quoted_at, int length) {
    const int type = icmp_header[0];
    const int words = icmp_header[5];
    if ((type != 3 && type != 11 && type != 12) || words == 0) return length;
    return std::min(length, quoted_at + words * 4);
}

// Quotes of bytes never sent there, in the board's calls log at most once
// in 10 seconds (a clock set back lets the next one through), with the
// count of those held back since the last line: a host that forges them as
// fast as it can does not fill the log.
void log_foreign_quote(const icmp_report& report, const str& tunnel) {
    static long long last_seconds = -1;
    static int held = 0;
    const long long now = clock_now().seconds;
    if (last_seconds >= 0 && now >= last_seconds && now - last_seconds < 10) {
        held++;
        return;
    }
    last_seconds = now;
    str line = str("icmp: ") + report.body() + " for " + report.remote() + " from tunnel " + tunnel +
               " quotes bytes it never sent there; reported as the headers alone";
    if (held > 0) line += str(" (and ") + str(held, 0) + " more since the last one)";
    held = 0;
    board_log_call(line);
}

}  // namespace

str icmp_report::remote() const { return destination + ":" + str(destination_port, 0); }

str icmp_report::body() const { return str(type, 0) + " " + str(code, 0); }

bool icmp_parse(const unsigned char* data, int length, icmp_report& report) {
    if (!data || length < min_ipv4_header) return false;
    const int outer = ipv4_header_length(data);
    if (outer < min_ipv4_header) return false;
    // The quoted IPv4 header must be there whole before its own length
    // field is believed, and then the UDP ports behind it.
    const int quoted_at = outer + icmp_header_size;
    if (length < quoted_at + min_ipv4_header) return false;
    const unsigned char* quoted = data + quoted_at;
    const int quoted_length = ipv4_header_length(quoted);
    if (quoted_length < min_ipv4_header) return false;
    if (length < quoted_at + quoted_length + udp_ports_size) return false;
    if (quoted[9] != protocol_udp) return false;

    const unsigned char* udp_header = quoted + quoted_length;
    report.type = data[outer];
    report.code = data[outer + 1];
    report.destination = str(static_cast<int>(quoted[16]), 0) + "." + str(static_cast<int>(quoted[17]), 0) + "." +
                         str(static_cast<int>(quoted[18]), 0) + "." + str(static_cast<int>(quoted[19]), 0);
    report.source_port = big_endian_16(udp_header);
    report.destination_port = big_endian_16(udp_header + 2);
    report.payload_length = 0;
    report.quoted_payload = str();
    const int payload_at = quoted_at + quoted_length + udp_header_size;
    const int end = original_datagram_end(data + outer, quoted_at, length);
    if (end >= payload_at) {
        report.payload_length = std::max(0, big_endian_16(udp_header + 4) - udp_header_size);
        const int quoted = std::min(end - payload_at, report.payload_length);
        if (quoted > 0) report.quoted_payload = str(reinterpret_cast<const char*>(data + payload_at), quoted);
    }
    return true;
}

bool icmp_handle_message(const unsigned char* data, int length) {
    icmp_report report;
    if (!icmp_parse(data, length, report)) return false;
    // "Fragmentation needed" asks for smaller packets on the path (the
    // kernel takes the MTU from it): the destination is reachable.
    if (report.type == 3 && report.code == 4) return false;
    // Tunnels that share a socket each keep what they sent: the one whose
    // datagram the quote is named, else the first on the port.
    const udp_port_entry* named = nullptr;
    quote_verdict verdict = quote_verdict::foreign;
    for (const udp_port_entry& tunnel : udp_ports) {
        if (tunnel.socket.get_port() != report.source_port) continue;
        const quote_verdict v = tunnel.sent.judge(report.destination, report.destination_port, report.payload_length,
                                                  report.quoted_payload);
        if (named && v <= verdict) continue;
        named = &tunnel;
        verdict = v;
    }
    if (!named) return false;
    if (verdict == quote_verdict::foreign) log_foreign_quote(report, named->Name);
    const bool vouches = verdict == quote_verdict::datagram;
    theSP.udp_error(named->Name, report.body(), report.remote(), str(vouches ? "datagram" : "headers"),
                    vouches ? report.quoted_payload : str());
    return true;
}

void icmp_init() {
    // Redirects would let any host on the link move the phone's routes.
    // The board stands in for the host's kernel switches.
    const str redirects = str("/proc/sys/net/ipv4/conf/") + ethernet_device + "/accept_redirects";
    if (!board_write_proc_file(redirects, str("0"))) board_log_call(str("icmp: could not write ") + redirects);

    if (icmp_socket >= 0) close(icmp_socket);
    icmp_socket = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (icmp_socket < 0)
        board_log_call(str("icmp: no raw ICMP socket (") + str(std::strerror(errno)) + "), no ICMP error reports");
}

void icmp_prepare_select(fd_set& read_set, int& highest) {
    if (icmp_socket < 0 || icmp_socket >= FD_SETSIZE) return;
    FD_SET(icmp_socket, &read_set);
    if (icmp_socket > highest) highest = icmp_socket;
}

void icmp_after_select(const fd_set& read_set) {
    if (icmp_socket < 0 || icmp_socket >= FD_SETSIZE || !FD_ISSET(icmp_socket, &read_set)) return;
    unsigned char buffer[2048];
    sockaddr_in from;
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(icmp_socket, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_length);
    if (n <= 0) return;
    icmp_handle_message(buffer, static_cast<int>(n));
}
