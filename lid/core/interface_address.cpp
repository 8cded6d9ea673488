/*
 * Turns dotted addresses into 32-bit values in network byte order and back, and uses them to
 * configure or query an interface. When the network is not real, set_ethernet_device hands the
 * texts to the board as one record; otherwise inet_address and interface_request build the
 * kernel's structures, and the requests go out one after another over a single socket.
 * read_interface_address goes the other way, from the kernel's answer to text.
 */
#include "lid/core/interface_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "board/board.h"

str ethernet_device("eth0");

namespace {

constexpr int packet_socket_type = SOCK_PACKET;
constexpr int all_protocols = 0x0300;  // ETH_P_ALL (3) in network byte order

// An interface request for a device: the name cut to what the request holds.
ifreq interface_request(const str& device) {
    // Zero-filled, with at most IFNAMSIZ - 1 bytes copied, so the name stays terminated.
    ifreq request {};
    const int n = device.length() < IFNAMSIZ - 1 ? device.length() : IFNAMSIZ - 1;
    memcpy(request.ifr_name, device.data(), static_cast<size_t>(n));
    return request;
}

sockaddr inet_address(const str& dotted) {
    sockaddr_in in {};
    in.sin_family = AF_INET;
    unsigned int value = 0;
    set_inetadr(value, dotted);
    in.sin_addr.s_addr = value;
    sockaddr out {};
    memcpy(&out, &in, sizeof in);
    return out;
}

// One address request (SIOCSIFADDR, SIOCSIFNETMASK, SIOCSIFBRDADDR).
void set_address(int fd, unsigned long request_code, const str& device, const str& dotted) {
    ifreq request = interface_request(device);
    request.ifr_addr = inet_address(dotted);
    board_interface_ioctl(fd, request_code, &request);
}

}  // namespace

void set_inetadr(unsigned int& address, const str& dotted) {
    unsigned char bytes[4];
    // The bytes are stored in the order of the text, which is network order whatever the host's
    // endianness. No field is rejected: 300 becomes 300 & 0xFF = 44.
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<unsigned char>(dotted.get_field(i, '.').value() & 0xFF);
    memcpy(&address, bytes, sizeof bytes);
}

str dotted_address(unsigned int address) {
    unsigned char bytes[4];
    memcpy(bytes, &address, sizeof bytes);
    str out;
    for (int i = 0; i < 4; i++) {
        if (i > 0) out += '.';
        out += str(static_cast<int>(bytes[i]), 1);
    }
    return out;
}

str broadcast_address(const str& address, const str& netmask) {
    unsigned int a = 0;
    unsigned int m = 0;
    set_inetadr(a, address);
    set_inetadr(m, netmask);
    return dotted_address((a | ~m) & 0xFFFFFFFFu);
}

void set_ethernet_device(const str& address, const str& netmask, const str& gateway, const str& device) {
    if (!board_network_real()) {
        // The board records the whole set-up in one line.
        board_set_interface(device, address, netmask, gateway);
        return;
    }
    const int fd = board_packet_socket(packet_socket_type, all_protocols);
    if (fd < 0) return;
    // The address goes first: the kernel derives a netmask and broadcast address of its own from
    // it, which the next two requests replace.
    set_address(fd, SIOCSIFADDR, device, address);
    set_address(fd, SIOCSIFNETMASK, device, netmask);
    set_address(fd, SIOCSIFBRDADDR, device, broadcast_address(address, netmask));
    if (gateway != "0.0.0.0") {
        // Added after the address, because the kernel refuses a gateway it cannot reach through
        // the interface. A zero destination and mask match every destination.
        rtentry route {};
        route.rt_dst = inet_address(str("0.0.0.0"));
        route.rt_gateway = inet_address(gateway);
        route.rt_genmask = inet_address(str("0.0.0.0"));
        route.rt_flags = RTF_UP | RTF_GATEWAY;
        route.rt_metric = 1;
        char name[IFNAMSIZ] = {};
        const int n = device.length() < IFNAMSIZ - 1 ? device.length() : IFNAMSIZ - 1;
        memcpy(name, device.data(), static_cast<size_t>(n));
        // rt_dev is only a pointer, so name has to live until the request is made.
        route.rt_dev = name;
        board_interface_ioctl(fd, SIOCADDRT, &route);
    }
    close(fd);
}

str read_interface_address(const str& device) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return str();
    ifreq request = interface_request(device);
    const int result = board_interface_ioctl(fd, SIOCGIFADDR, &request);
    close(fd);
    if (result != 0 || request.ifr_addr.sa_family != AF_INET) return str();
    sockaddr_in in {};
    memcpy(&in, &request.ifr_addr, sizeof in);
    return dotted_address(in.sin_addr.s_addr);
}
