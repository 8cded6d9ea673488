#include "lid/core/dhcp_client.h"

#include "lid/core/flash_settings.h"
#include "lid/core/interface_address.h"
#include "lid/core/ctimestamp.h"

int dhcp_state = 0;
udp dhcp_port;

// The simulated board has no DHCP server: the address is taken as stored in
// the settings ip_adr, netmask and gateway, as for a static configuration.
bool get_ip_identity() {
    ctimestamp::now();  // the first reading sets the board's clock
    dhcp_state = 2;
    const str address = ReadSetting("ip_adr");
    if (!address.is_empty())
        set_ethernet_device(address, ReadSetting("netmask"), ReadSetting("gateway"), ethernet_device);
    return dhcp_state == 2;
}

bool process_dhcp_packet(const str&, bool) { return false; }
