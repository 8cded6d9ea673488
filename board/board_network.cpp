// The phone's network interface on the simulated board. In a named network
// namespace (one that "ip netns" made) holding an interface "eth0" (a system
// test's veth pair), the daemon's packet sockets and interface requests are
// real: DHCP goes on the wire, the address lands on eth0, captures see real
// frames. On
// the host's own network nothing is changed: interface set-up is recorded in
// "net.log", packet sockets are refused, and a read of the interface's
// address gives the address of the host interface that holds the default
// route. VLAN requests are always recorded, never made (the kernel here has
// no 802.1Q support).
#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>

#include "board/board_internal.h"

namespace board_detail {

namespace {

// Whether the network namespace of this thread is one of the named ones
// that "ip netns" keeps in /run/netns (the host's own network is not).
bool in_named_namespace() {
    struct stat own {};
    if (stat("/proc/thread-self/ns/net", &own) != 0) return false;
    DIR* directory = opendir("/run/netns");
    if (!directory) return false;
    bool found = false;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        struct stat named {};
        const str path = str("/run/netns/") + entry->d_name;
        str copy = path;
        if (stat(copy.c_str(), &named) == 0 && named.st_ino == own.st_ino && named.st_dev == own.st_dev) {
            found = true;
            break;
        }
    }
    closedir(directory);
    return found;
}

// The name of the host interface whose route is the default one (from
// /proc/net/route); empty when there is none.
str default_route_interface() {
    FILE* f = fopen("/proc/net/route", "re");
    if (!f) return str();
    char line[256];
    str found;
    while (fgets(line, sizeof line, f)) {
        char name[IFNAMSIZ + 1] = {};
        unsigned long destination = 1;
        unsigned long mask = 1;
        unsigned flags = 0;
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (sscanf(line, "%16s %lx %*x %x %*d %*d %*d %lx", name, &destination, &flags, &mask) != 4) continue;
        if (destination == 0 && mask == 0 && (flags & 1)) {
            found = str(name);
            break;
        }
    }
    fclose(f);
    return found;
}

// The first IPv4 address of a host interface.
bool host_interface_address(const str& name, in_addr& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !name.compare_sensitiv(a->ifa_name)) continue;
        address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        found = true;
    }
    freeifaddrs(list);
    return found;
}

str interface_name(const void* arg) {
    const ifreq* request = static_cast<const ifreq*>(arg);
    return str(request->ifr_name, static_cast<int>(strnlen(request->ifr_name, IFNAMSIZ)));
}

int record_vlan_request(const void* arg) {
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    vlan_ioctl_args request {};
    memcpy(&request, arg, sizeof request);
    const str device(request.device1, static_cast<int>(strnlen(request.device1, sizeof request.device1)));
    if (request.cmd == ADD_VLAN_CMD) {
        write_log(log_file::net, str("vlan add ") + printable(device) + " id " + str(request.u.VID, 1) +
                                     " (recorded, not made)");
        return 0;
    }
    if (request.cmd == SET_VLAN_EGRESS_PRIORITY_CMD) {
        write_log(log_file::net, str("vlan egress priority ") + printable(device) + " packet priority " +
                                     str(static_cast<int>(request.u.skb_priority), 1) + " vlan priority " +
                                     str(request.vlan_qos, 1) + " (recorded, not made)");
        return 0;
    }
    write_log(log_file::net, str("vlan request ") + str(request.cmd, 1) + " on " + printable(device) + " (recorded)");
    return 0;
}

}  // namespace

bool network_is_real() { return if_nametoindex("eth0") != 0 && in_named_namespace(); }

}  // namespace board_detail

using namespace board_detail;

bool board_network_real() { return board().network_real; }

int board_packet_socket(int type, int protocol) {
    if (board().network_real) return socket(AF_PACKET, type | SOCK_CLOEXEC, protocol);
    write_log(log_file::net, "packet socket refused: the board runs on the host's network");
    errno = EPERM;
    return -1;
}

int board_interface_ioctl(int fd, unsigned long request, void* arg) {
    if (request == SIOCSIFVLAN) return record_vlan_request(arg);
    if (board().network_real) return ioctl(fd, request, arg);
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    if (request == SIOCGIFADDR) {
        in_addr address {};
        if (!host_interface_address(default_route_interface(), address)) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        ifreq* answer = static_cast<ifreq*>(arg);
        sockaddr_in in {};
        in.sin_family = AF_INET;
        in.sin_addr = address;
        memcpy(&answer->ifr_addr, &in, sizeof in);
        return 0;
    }
    char text[96];
    snprintf(text, sizeof text, "interface request 0x%lX on ", request);
    write_log(log_file::net, str(text) + printable(interface_name(arg)) + " (recorded, not made)");
    return 0;
}
