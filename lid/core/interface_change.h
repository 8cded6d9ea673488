// The phone's address changes while the daemon runs: set on the network page
// or in the menu (the application's SETTINGS STORE), or given by a new DHCP
// lease. The interface takes the new address, and the tunnel connections
// made from the old one, which nothing reaches any more, are cut and
// reported closed, so that their owners (SIP, the web server, the web
// client) open new ones at once instead of waiting for their timers. They are
// cut before the address goes, so that their peers learn of it.
#ifndef LID_CORE_INTERFACE_CHANGE_H
#define LID_CORE_INTERFACE_CHANGE_H

#include "foundation/str.h"

// Gives the interface (ethernet_device) the address, netmask and gateway;
// when the address it holds is another, the tunnel connections from that one
// are cut first (close_tunnels_from).
void change_interface_address(const str& address, const str& netmask, const str& gateway);

#endif
