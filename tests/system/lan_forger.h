// Hosts of one LAN for system tests, and a host on it that forges answers
// without seeing the traffic it answers: the LAN is a bridge in the
// namespace of one host (the servers'), each other host a namespace joined
// to it by a veth pair; the forger sends datagrams from its own address, or
// with the source address and port of another host through a raw socket
// that writes the IP header itself, and ICMP errors about datagrams it never
// saw. What it aims at are the UDP ports bound in the phone's namespace, as
// a scan of the phone would find them.
#ifndef TESTS_SYSTEM_LAN_FORGER_H
#define TESTS_SYSTEM_LAN_FORGER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "system/network_namespace.h"

namespace system_test {

// Makes `hub` the LAN's switch: a bridge br0 holding `hub_cidr`.
inline bool make_lan_hub(network_namespace& hub, const std::string& hub_cidr) {
    return hub.ip({"link", "add", "br0", "type", "bridge"}) && hub.add_address("br0", hub_cidr) &&
           hub.ip({"link", "set", "br0", "up"});
}

// Joins `host` to the hub's LAN: its interface eth0 with `cidr`, the other
// end (`port` in the hub) a port of the bridge.
inline bool join_lan(network_namespace& hub, const std::string& port, network_namespace& host,
                     const std::string& cidr) {
    return connect_namespaces(host, "eth0", cidr, hub, port, std::string()) &&
           hub.ip({"link", "set", port, "master", "br0"});
}

// The UDP ports bound to any address in the network namespace of the
// process.
inline std::vector<int> udp_ports_bound_to_any(pid_t pid) {
    std::set<int> ports;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || local.substr(0, colon) != "00000000") continue;
        ports.insert(static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    return std::vector<int>(ports.begin(), ports.end());
}

// The Internet checksum of the bytes (RFC 1071).
inline uint16_t internet_checksum(const std::string& bytes) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        sum += (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (bytes.size() % 2) sum += static_cast<unsigned char>(bytes.back()) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An ICMP port unreachable from the calling thread's namespace to `to`,
// as a host sends it about a UDP datagram from `source`:`source_port` to
// `destination`:`port` of `length` payload bytes: it quotes the datagram's
// IPv4 and UDP headers and then `quoted` (the start of the payload, or
// whatever a forger makes of it). Needs root.
inline bool send_forged_port_unreachable(const std::string& to, const std::string& source, int source_port,
                                         const std::string& destination, int port, int length,
                                         const std::string& quoted) {
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<uint16_t>(sizeof(iphdr) + sizeof(udphdr) + length));
    inet_pton(AF_INET, source.c_str(), &ip.saddr);
    inet_pton(AF_INET, destination.c_str(), &ip.daddr);
    udphdr udp{};
    udp.source = htons(static_cast<uint16_t>(source_port));
    udp.dest = htons(static_cast<uint16_t>(port));
    udp.len = htons(static_cast<uint16_t>(sizeof udp + length));
    std::string message(8, '\0');
    message[0] = 3;  // destination unreachable
    message[1] = 3;  // port unreachable
    message.append(reinterpret_cast<const char*>(&ip), sizeof ip);
    message.append(reinterpret_cast<const char*>(&udp), sizeof udp);
    message += quoted;
    const uint16_t checksum = internet_checksum(message);
    message[2] = static_cast<char>(checksum >> 8);
    message[3] = static_cast<char>(checksum & 0xFF);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    inet_pton(AF_INET, to.c_str(), &target.sin_addr);
    // The kernel writes the outer IP header.
    const bool sent = sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&target),
                             sizeof target) == static_cast<ssize_t>(message.size());
    close(fd);
    return sent;
}

// A datagram from the calling thread's namespace, from `source`:`source_port`
// (an address of another host if need be) to `destination`:`port`. Needs
// root.
inline bool send_forged_udp(const std::string& source, int source_port, const std::string& destination, int port,
                            const std::string& payload) {
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return false;
    std::string packet(sizeof(iphdr) + sizeof(udphdr), '\0');
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<uint16_t>(packet.size() + payload.size()));
    inet_pton(AF_INET, source.c_str(), &ip.saddr);
    inet_pton(AF_INET, destination.c_str(), &ip.daddr);
    udphdr udp{};
    udp.source = htons(static_cast<uint16_t>(source_port));
    udp.dest = htons(static_cast<uint16_t>(port));
    udp.len = htons(static_cast<uint16_t>(sizeof udp + payload.size()));
    udp.check = 0;  // none: optional over IPv4
    std::memcpy(&packet[0], &ip, sizeof ip);
    std::memcpy(&packet[sizeof ip], &udp, sizeof udp);
    packet += payload;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip.daddr;
    // The kernel fills in the IP header's checksum and id.
    const bool sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(packet.size());
    close(fd);
    return sent;
}

}  // namespace system_test

#endif
