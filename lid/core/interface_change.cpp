#include "lid/core/interface_change.h"

#include "lid/core/interface_address.h"
#include "lid/core/tunnels.h"

void change_interface_address(const str& address, const str& netmask, const str& gateway) {
    const str before = read_interface_address(ethernet_device);
    set_ethernet_device(address, netmask, gateway, ethernet_device);
    if (read_interface_address(ethernet_device) != before) close_tunnels_from(before);
}
