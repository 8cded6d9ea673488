// How both programs read the network settings that the web pages, the menu
// and provisioning files write and the device daemon acts on: one reading,
// so that what the pages and the menu show is what the daemon does.
#ifndef FOUNDATION_NETWORK_SETTINGS_H
#define FOUNDATION_NETWORK_SETTINGS_H

#include "foundation/str.h"

// The setting dhcp: DHCP is used unless the value says no ("off", "no" or
// "false", in any case). An empty or missing setting means DHCP.
bool dhcp_setting_on(const str& value);

// The setting vlan: the VLAN id and priority, two decimal numbers separated
// by blanks. True, with the id and the priority, when the first field is a
// decimal number; an id of 4096 or more and a priority of 8 or more count as
// 0, as does a missing or non-numeric priority. False (no VLAN; id and
// priority 0) for an empty value and for one whose first field is not a
// number, such as "off" or "on" stored by a form.
bool vlan_setting_read(const str& value, int& id, int& priority);

#endif
