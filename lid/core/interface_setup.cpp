/*
 * Brings eth0 up at start and, when the setting asks for a VLAN, creates the tagged interface on
 * top of it. init_eth0 runs before vlan_init, and the phone's address is set after both, since
 * vlan_init changes ethernet_device, the name under which the address is later set. Failures are
 * not reported to the caller.
 */
#include "lid/core/interface_setup.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>

#include <cstring>

#include "board/board.h"
#include "foundation/network_settings.h"
#include "lid/core/flash_settings.h"
#include "lid/core/interface_address.h"

unsigned char mac[6] = {0, 0, 0, 0, 0, 0};

namespace {

constexpr int all_protocols = 0x0300;  // ETH_P_ALL (3) in network byte order
// IFF_UP, IFF_BROADCAST, IFF_NOTRAILERS and IFF_RUNNING.
constexpr short interface_up_flags = IFF_UP | IFF_BROADCAST | IFF_NOTRAILERS | IFF_RUNNING;

void name_request(ifreq& request, const str& device) {
    memset(&request, 0, sizeof request);
    const int n = device.length() < IFNAMSIZ - 1 ? device.length() : IFNAMSIZ - 1;
    memcpy(request.ifr_name, device.data(), static_cast<size_t>(n));
}

void copy_name(char (&to)[24], const str& device) {
    memset(to, 0, sizeof to);
    const int n = device.length() < static_cast<int>(sizeof to) - 1 ? device.length() : sizeof to - 1;
    memcpy(to, device.data(), static_cast<size_t>(n));
}

}  // namespace

void init_eth0() {
    const int fd = board_packet_socket(SOCK_PACKET, all_protocols);
    if (fd < 0) return;
    ifreq hardware;
    name_request(hardware, str("eth0"));
    // A second request, because an ifreq keeps its answers in a union: the flags would overwrite
    // the hardware address. They are read first so that the bits already set survive the write.
    ifreq flags;
    name_request(flags, str("eth0"));
    const int one = 1;
    // The first request that fails ends the set-up; mac stays as it was.
    const bool done = board_interface_ioctl(fd, SIOCGIFHWADDR, &hardware) == 0 &&
                      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0 &&
                      board_interface_ioctl(fd, SIOCGIFFLAGS, &flags) == 0 &&
                      (flags.ifr_flags = static_cast<short>(flags.ifr_flags | interface_up_flags),
                       board_interface_ioctl(fd, SIOCSIFFLAGS, &flags) == 0);
    if (done) memcpy(mac, hardware.ifr_hwaddr.sa_data, sizeof mac);
    close(fd);
}

void vlan_init() {
    int id = 0;
    int priority = 0;
    // A radio's word that a form stored here ("off", "on") is no VLAN, as
    // an empty setting is: phones in use hold it.
    if (!vlan_setting_read(ReadSetting("vlan"), id, priority)) return;
    set_ethernet_device("0.0.0.0", "0.0.0.0", "0.0.0.0", "eth0");
    // Has to match the name the kernel gives the new interface, by default the parent, a dot and
    // the unpadded id: eth0.5 for id 5.
    ethernet_device = str("eth0.") + str(id, 0);

    const int stream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stream < 0) return;
    vlan_ioctl_args add {};
    add.cmd = ADD_VLAN_CMD;
    copy_name(add.device1, str("eth0"));
    add.u.VID = id;
    // The result is not checked: if the interface already exists, the add fails and the steps
    // below still apply to it.
    board_interface_ioctl(stream, SIOCSIFVLAN, &add);
    // Here device1 names the VLAN interface, not eth0, so this must follow the add. Packets of
    // priority 0, the default, get the setting's priority in their tag.
    vlan_ioctl_args egress {};
    egress.cmd = SET_VLAN_EGRESS_PRIORITY_CMD;
    copy_name(egress.device1, ethernet_device);
    egress.u.skb_priority = 0;
    egress.vlan_qos = static_cast<short>(priority);
    board_interface_ioctl(stream, SIOCSIFVLAN, &egress);
    close(stream);

    const int datagram = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (datagram < 0) return;
    ifreq flags;
    name_request(flags, ethernet_device);
    // IFF_UP is added only to flags that were really read; after a failed read, writing would
    // clear the others.
    if (board_interface_ioctl(datagram, SIOCGIFFLAGS, &flags) == 0) {
        flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP);
        board_interface_ioctl(datagram, SIOCSIFFLAGS, &flags);
    }
    close(datagram);
}
