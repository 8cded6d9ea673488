/*
 * Tells from a frame's raw bytes whether it belongs to one given TCP connection. frame_of_lpcp
 * asks the socket behind thePort for its two endpoints on each call, so a reconnect is followed at
 * once, and frame_of_connection steps over the Ethernet, VLAN and IPv4 headers to compare them.
 * Whatever cannot be read or parsed gives false.
 */
#include "lid/core/capture_exclusion.h"

#include <sys/socket.h>

#include <cstring>

#include "lid/core/daemon_sockets.h"

namespace {

constexpr int ethernet_header = 14;
constexpr int vlan_tag = 4;
constexpr int most_vlan_tags = 2;
constexpr int ethertype_ipv4 = 0x0800;
constexpr int ethertype_vlan = 0x8100;
constexpr int ethertype_service_vlan = 0x88A8;
constexpr int protocol_tcp = 6;

int byte_at(const str& frame, int at) { return static_cast<unsigned char>(frame[at]); }
int u16_at(const str& frame, int at) { return byte_at(frame, at) << 8 | byte_at(frame, at + 1); }

// Address and port (both in network byte order) as they stand in the frame.
bool endpoint_is(const str& frame, int address_at, int port_at, const sockaddr_in& endpoint) {
    return std::memcmp(frame.data() + address_at, &endpoint.sin_addr.s_addr, 4) == 0 &&
           std::memcmp(frame.data() + port_at, &endpoint.sin_port, 2) == 0;
}

bool endpoints_of(int fd, sockaddr_in& local, sockaddr_in& remote) {
    socklen_t n = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) return false;
    n = sizeof remote;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &n) == 0 && remote.sin_family == AF_INET;
}

}  // namespace

bool frame_of_connection(const str& frame, const sockaddr_in& one, const sockaddr_in& other) {
    const int n = frame.length();
    if (n < ethernet_header) return false;
    int at = ethernet_header;
    // The type is the two bytes just before `at`, and each tag moves both on by four: the IP
    // header starts at 14 untagged, at 22 behind two tags.
    int type = u16_at(frame, at - 2);
    for (int tags = 0; tags < most_vlan_tags && (type == ethertype_vlan || type == ethertype_service_vlan); tags++) {
        if (n < at + vlan_tag) return false;
        type = u16_at(frame, at + 2);
        at += vlan_tag;
    }
    // A third tag leaves a VLAN type here and is refused. The 20 bytes cover both addresses read
    // below.
    if (type != ethertype_ipv4 || n < at + 20 || byte_at(frame, at) >> 4 != 4) return false;
    // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24.
    const int ip_header = (byte_at(frame, at) & 0x0F) * 4;
    // A fragment other than the first carries no TCP header.
    const bool later_fragment = (u16_at(frame, at + 6) & 0x1FFF) != 0;
    if (ip_header < 20 || later_fragment || byte_at(frame, at + 9) != protocol_tcp) return false;
    const int tcp = at + ip_header;
    // Only the two ports, the first four bytes of the TCP header, are needed.
    if (n < tcp + 4) return false;
    const int source = at + 12;
    const int destination = at + 16;
    return (endpoint_is(frame, source, tcp, one) && endpoint_is(frame, destination, tcp + 2, other)) ||
           (endpoint_is(frame, source, tcp, other) && endpoint_is(frame, destination, tcp + 2, one));
}

bool frame_of_lpcp(const str& frame) {
    const int fd = thePort.descriptor();
    sockaddr_in local {};
    sockaddr_in remote {};
    return fd >= 0 && endpoints_of(fd, local, remote) && frame_of_connection(frame, local, remote);
}
