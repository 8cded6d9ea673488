#include "lid/core/interface_change.h"

#include "lid/core/interface_address.h"
#include "lid/core/tunnels.h"

void change_interface_address(const str& address, const str& netmask, const str& gateway) {
    const str before = read_interface_address(ethernet_device);
    unsigned int after = 0;
    set_inetadr(after, address);
    // The connections from an address given up are cut while the interface
    // still holds it: their resets leave from it and reach the peers, which
    // otherwise keep them until their own time-outs.
    if (dotted_address(after) != before) close_tunnels_from(before);
    set_ethernet_device(address, netmask, gateway, ethernet_device);
}
