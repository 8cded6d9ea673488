// The interface set-up on the simulated board (the host's network, where the
// board records instead of changing anything): VLAN set-up from the setting
// vlan, address arithmetic, and the start-up address without DHCP.
#include <fstream>
#include <string>
#include <vector>

#include "flash_fixture.h"
#include "support/network_setting_rows.h"
#include "lid/core/dhcp_client.h"
#include "lid/core/hardware_test.h"
#include "lid/core/interface_address.h"
#include "lid/core/interface_setup.h"

namespace flash_test {
namespace {

class InterfaceSetup : public FlashFixture {
protected:
    void TearDown() override {
        ethernet_device = str("eth0");
        dhcp_port.close();
        FlashFixture::TearDown();
    }
    // The lines of net.log without their time stamps.
    std::vector<std::string> net_lines() const {
        std::vector<std::string> out;
        for (const std::string& line : log_lines("net.log")) out.push_back(line);
        return out;
    }
};

TEST_F(InterfaceSetup, TheVlanSettingNamesTheInterfaceAndIsRecorded) {
    const struct {
        const char* setting;
        const char* device;
        int id;
        int priority;
    } rows[] = {{"5 3", "eth0.5", 5, 3}, {"5000 9", "eth0.0", 0, 0}, {"7", "eth0.7", 7, 0}};
    for (const auto& r : rows) {
        std::remove(path("net.log").c_str());
        ethernet_device = str("eth0");
        StoreSetting(str("vlan"), str(r.setting), str("RW"));
        vlan_init();
        EXPECT_EQ(text(ethernet_device), r.device) << r.setting;
        const std::vector<std::string> lines = net_lines();
        ASSERT_GE(lines.size(), 3u) << r.setting;
        EXPECT_EQ(lines[0], "interface eth0 address 0.0.0.0 netmask 0.0.0.0 gateway 0.0.0.0");
        EXPECT_EQ(lines[1], "vlan add eth0 id " + std::to_string(r.id) + " (recorded, not made)");
        EXPECT_EQ(lines[2], "vlan egress priority " + std::string(r.device) + " packet priority 0 vlan priority " +
                                std::to_string(r.priority) + " (recorded, not made)");
    }
    // No setting, no VLAN.
    std::remove(path("net.log").c_str());
    ethernet_device = str("eth0");
    StoreSetting(str("vlan"), str(""), str("RW"));
    vlan_init();
    EXPECT_EQ(text(ethernet_device), "eth0");
    EXPECT_TRUE(net_lines().empty());
}

// Every value the pages, the menu or a provisioning file may have stored:
// a VLAN is set up exactly when the pages show one, and DHCP runs exactly
// when they show it on.
TEST_F(InterfaceSetup, VlanAndDhcpValuesReadAsThePagesShowThem) {
    for (const test_support::vlan_row& r : test_support::vlan_rows) {
        std::remove(path("net.log").c_str());
        ethernet_device = str("eth0");
        StoreSetting(str("vlan"), str(r.value), str("RW"));
        vlan_init();
        const std::vector<std::string> lines = net_lines();
        if (!r.vlan) {
            EXPECT_EQ(text(ethernet_device), "eth0") << "'" << r.value << "'";
            EXPECT_TRUE(lines.empty()) << "'" << r.value << "': " << (lines.empty() ? "" : lines[0]);
            continue;
        }
        EXPECT_EQ(text(ethernet_device), "eth0." + std::to_string(r.id)) << r.value;
        ASSERT_GE(lines.size(), 3u) << r.value;
        EXPECT_EQ(lines[1], "vlan add eth0 id " + std::to_string(r.id) + " (recorded, not made)") << r.value;
        EXPECT_NE(lines[2].find(" vlan priority " + std::to_string(r.priority) + " "), std::string::npos)
            << r.value << ": " << lines[2];
    }
    for (const test_support::dhcp_row& r : test_support::dhcp_rows) {
        StoreSetting(str("dhcp"), str(r.value), str("RW"));
        EXPECT_EQ(dhcp_in_use(), r.on) << "'" << r.value << "'";
    }
}

TEST_F(InterfaceSetup, AddressesAndBroadcast) {
    const struct {
        const char* address;
        const char* netmask;
        const char* broadcast;
    } rows[] = {{"192.168.1.20", "255.255.255.0", "192.168.1.255"},
                {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
                {"10.1.2.3", "", "255.255.255.255"},
                {"300.2", "255.255.0.0", "44.2.255.255"}};  // low 8 bits; missing fields are 0
    for (const auto& r : rows)
        EXPECT_EQ(text(broadcast_address(str(r.address), str(r.netmask))), r.broadcast) << r.address;
}

TEST_F(InterfaceSetup, WithoutDhcpTheStoredAddressIsSetAndOnTheHostDhcpIsNotAttempted) {
    StoreSetting(str("dhcp"), str("OFF"), str("RW"));
    StoreSetting(str("ip_adr"), str("10.0.0.9"), str("RW"));
    StoreSetting(str("netmask"), str("255.255.255.0"), str("RW"));
    StoreSetting(str("gateway"), str("10.0.0.1"), str("RW"));
    EXPECT_TRUE(get_ip_identity());
    EXPECT_EQ(net_lines(),
              (std::vector<std::string>{"interface eth0 address 10.0.0.9 netmask 255.255.255.0 gateway 10.0.0.1"}));
    EXPECT_EQ(dhcp_port.descriptor(), -1) << "no renewal socket without DHCP";

    // On the host's network the board has no packet socket: DHCP is not
    // attempted and nothing is configured; the address the phone shows is
    // the one the host's default route leaves by, when there is one.
    std::remove(path("net.log").c_str());
    StoreSetting(str("dhcp"), str("on"), str("RW"));
    StoreSetting(str("ip_adr"), str(""), str("RW"));
    EXPECT_FALSE(get_ip_identity());
    EXPECT_EQ(net_lines(), (std::vector<std::string>{"packet socket refused: the board runs on the host's network"}));
    std::ifstream routes("/proc/net/route");
    bool default_route = false;
    for (std::string line; std::getline(routes, line);)
        default_route |= line.find("\t00000000\t") != std::string::npos;
    if (default_route) {
        EXPECT_NE(text(ReadSetting("ip_adr")), "");
    }
}

TEST_F(InterfaceSetup, SerialNumbersGiveHardwareAddresses) {
    const struct {
        const char* serial;
        const char* address;
    } rows[] = {
        {"123456", "02:5A:C3:01:E2:40"}, {"1", "02:5A:C3:00:00:01"},   {"16777215", "02:5A:C3:FF:FF:FF"},
        {"16777216", ""},                {"12ab56", ""},                {"", ""},
        {"-5", ""},                      {"123456789", ""},             {"00000042", "02:5A:C3:00:00:2A"},
    };
    for (const auto& r : rows) EXPECT_EQ(text(mac_from_serial(str(r.serial))), r.address) << r.serial;
}

}  // namespace
}  // namespace flash_test
