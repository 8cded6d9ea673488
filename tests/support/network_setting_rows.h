// Values of the settings dhcp and vlan as the web pages, the menu,
// provisioning files and phones already in use store them, with what each
// means: the daemon's tests run them through what it acts on, the web
// pages' tests through what the pages show, so that both read them alike.
#ifndef TESTS_SUPPORT_NETWORK_SETTING_ROWS_H
#define TESTS_SUPPORT_NETWORK_SETTING_ROWS_H

namespace test_support {

struct dhcp_row {
    const char* value;
    bool on;
};

// An unset dhcp is on; only a word that says no turns it off.
constexpr dhcp_row dhcp_rows[] = {
    {"", true},     {"on", true},     {"ON", true},     {"yes", true},  {"true", true},   {"anything", true},
    {"off", false}, {"OFF", false},   {"no", false},    {"No", false},  {"false", false}, {"FALSE", false},
};

struct vlan_row {
    const char* value;
    bool vlan;  // a VLAN is set up
    int id;
    int priority;
};

// "id priority"; a first field that is not a number (the radio's words a
// form stored) is no VLAN, as an empty setting is.
constexpr vlan_row vlan_rows[] = {
    {"", false, 0, 0},    {"off", false, 0, 0},   {"on", false, 0, 0},   {" ", false, 0, 0},
    {"x5 3", false, 0, 0}, {"-1 2", false, 0, 0}, {"5 3", true, 5, 3},   {"7", true, 7, 0},
    {"0 5", true, 0, 5},  {"5000 9", true, 0, 0}, {"10 x", true, 10, 0}, {"4095 7", true, 4095, 7},
};

}  // namespace test_support

#endif
