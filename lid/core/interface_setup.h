// Set-up of the phone's network interface at start: the Ethernet interface
// brought up with its hardware address read, and the VLAN interface when the
// setting vlan asks for one (ethernet_device, interface_address.h, then
// names it). The address itself is given by get_ip_identity
// (dhcp_client.h) through set_ethernet_device.
#ifndef LID_CORE_INTERFACE_SETUP_H
#define LID_CORE_INTERFACE_SETUP_H

#include "foundation/str.h"

// The interface's hardware address; zero until init_eth0 has read it.
extern unsigned char mac[6];

// Brings eth0 up and reads its hardware address into mac.
void init_eth0();
// Sets up the VLAN interface from the setting vlan ("id priority") and points
// ethernet_device at it; does nothing when the setting asks for no VLAN
// (empty, or a first field that is not a number: vlan_setting_read).
void vlan_init();

#endif
