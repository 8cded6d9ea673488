#include "lid/core/interface_setup.h"

#include "lid/core/flash_settings.h"
#include "lid/core/interface_address.h"

unsigned char mac[6] = {0, 0, 0, 0, 0, 0};

// The simulated board's interface has no hardware address to read; mac
// stays zero and the address comes from the setting mac.
void init_eth0() {}

void parse_vlan_setting(const str& setting, int& id, int& priority) {
    id = setting.get_field(0, ' ').value();
    priority = setting.get_field(1, ' ').value();
    if (id < 0 || id >= 4096) id = 0;
    if (priority < 0 || priority >= 8) priority = 0;
}

void vlan_init() {
    const str setting = ReadSetting("vlan");
    if (setting.is_empty()) return;
    set_ethernet_device("0.0.0.0", "0.0.0.0", "0.0.0.0", "eth0");
    int id = 0;
    int priority = 0;
    parse_vlan_setting(setting, id, priority);
    ethernet_device = str("eth0.") + str(id, 0);
    // The simulated board has no VLAN requests: it records the addresses
    // given to the VLAN interface under its name.
}
