// The address of the phone's network interface.
#ifndef LID_CORE_INTERFACE_ADDRESS_H
#define LID_CORE_INTERFACE_ADDRESS_H

#include "foundation/str.h"

// The interface that carries the phone's address: "eth0", or "eth0." and
// the VLAN id.
extern str ethernet_device;

// Gives the interface its address, netmask, broadcast address and, unless
// the gateway is "0.0.0.0", a default route through the gateway.
void set_ethernet_device(const str& address, const str& netmask, const str& gateway, const str& device);

#endif
