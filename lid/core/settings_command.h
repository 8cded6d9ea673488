// The application's SETTINGS request (STORE, DEL, RESET), executed by
// LPCP::lpcp_setting_command, and the address settings that take effect on
// the network interface at once.
#ifndef LID_CORE_SETTINGS_COMMAND_H
#define LID_CORE_SETTINGS_COMMAND_H

#include "foundation/str.h"
#include "lid/core/flash_settings.h"

// For ip_adr, netmask and gateway with a value other than the stored one:
// gives the interface (ethernet_device) the stored address, netmask and
// gateway with this one changed (change_interface_address, which cuts the
// tunnel connections of an address given up). Other names do nothing. The caller stores the
// setting afterwards.
void UpdateParameter(const str& name, const str& value);

// The reply status for what became of a STORE or DEL: "200 Ok" also for a
// change that was ignored (read-only setting, not a setting name). A kept
// STORE of dhcp that turns DHCP on with nothing to take up until the next
// start (a fixed address on the interface) is answered "202 Takes effect at
// the next start" instead.
str setting_status(setting_store result);

#endif
