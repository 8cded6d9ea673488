// The configuration screens on the simulated board, driven by its keys: the
// set-up wizard of a new phone, the settings menu's page ring and forwarding,
// the phone book (kept across a restart of both programs), the call-list
// screen, ENUM dial plans, the identities page with kamailio's answer, the
// guarded factory reset and the information screens read from /proc. The
// real lid and vant710 run with the application behind a recording relay;
// the screen is read from the application's display requests.
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/flash_images.h"
#include "system/call_peers.h"
#include "system/display_requests.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"
#include "system/private_network.h"

namespace {

using namespace system_test;

class UiConfiguration : public ::testing::Test {
protected:
    void TearDown() override {
        if (!relay) return;
        lid.expect_running_clean();
    }

    // Starts both programs on the board (flash as `records` gives it, none
    // for a new phone), with the log on the syslog tunnel.
    void start(const std::vector<std::string>& records = complete_settings_records()) {
        relay.reset();
        ASSERT_EQ(start_with_relay(lid, relay, records), "");
        setting("log_level", "9");
        setting("syslog_server", "127.0.0.1");
    }

    // From the start screen to the screen that follows it (5.5 s later).
    void past_start_screen() {
        const display_grid start = shows("Checking Configuration..");
        ASSERT_EQ(start.lines[1], "Checking Configuration..");
        EXPECT_EQ(start.lines[0].substr(0, 8), "drux 710");
        skip(6000);
    }

    // A setting or a clock skip handed to the application; the keys that
    // follow reach it after its answer.
    void setting(const std::string& name, const std::string& value) { inject(setting_parm(name, value, next_cseq)); }
    void skip(int ms) { inject(clock_skip(ms, next_cseq)); }
    void inject(const std::string& request) {
        const std::string cseq = std::to_string(next_cseq++);
        relay->send_to_application(request);
        const auto deadline = clock_type::now() + 10s;
        while (clock_type::now() < deadline) {
            for (const lpcp_message& m : relay->from_application())
                if (m.is_reply() && m.header("CSeq") == cseq) return;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no answer to " << request;
    }

    // Presses the board's keys one after another.
    void press(std::initializer_list<const char*> keys) {
        for (const char* k : keys) ASSERT_EQ(lid.control(std::string("key ") + k), "ok") << k;
    }
    void press_times(const char* key, int n) {
        for (int i = 0; i < n; i++) ASSERT_EQ(lid.control(std::string("key ") + key), "ok");
    }

    // Waits until a display line holds `text`; the screen either way.
    display_grid shows(const std::string& text) {
        return wait_for_screen(
            *relay,
            [&](const display_grid& g) {
                return g.lines[0].find(text) != std::string::npos || g.lines[1].find(text) != std::string::npos;
            },
            10000ms);
    }
    bool showing(const std::string& text) {
        const display_grid g = shows(text);
        const bool found = g.lines[0].find(text) != std::string::npos || g.lines[1].find(text) != std::string::npos;
        if (!found) ADD_FAILURE() << "no \"" << text << "\" on |" << g.lines[0] << "|" << g.lines[1] << "|";
        return found;
    }

    // The text entry in digit mode: "*" steps the input mode until the
    // marker at the end of line 1 reads " 123".
    void digit_mode() {
        for (int i = 0; i < 3; i++) {
            const display_grid g = screen_of(relay->from_application());
            if (g.lines[0].substr(20) == " 123") return;
            const std::string before = g.lines[0].substr(20);
            press({"*"});
            wait_for_screen(*relay, [&](const display_grid& s) { return s.lines[0].substr(20) != before; }, 5000ms);
        }
        ASSERT_EQ(screen_of(relay->from_application()).lines[0].substr(20), " 123");
    }

    // The value of the last SETTINGS STORE of a setting, waited for until
    // it is stored (as `wanted`, when given); "(none)" when never stored.
    // Once it is `wanted`, the daemon's answer to that store is awaited too:
    // a daemon stopped before it took the store (a loaded machine) would
    // not have it after the restart.
    std::string stored(const std::string& name, const char* wanted = nullptr) {
        std::string last = "(none)", cseq;
        const auto deadline = clock_type::now() + 10s;
        while (clock_type::now() < deadline) {
            for (const lpcp_message& m : relay->from_application())
                if (m.is_request("SETTINGS STORE") && m.header("Name") == name) {
                    last = m.body;
                    cseq = m.header("CSeq");
                }
            bool answered = false;
            for (const lpcp_message& m : relay->from_lid()) answered = answered || (m.is_reply() && m.header("CSeq") == cseq);
            if (last != "(none)" && (!wanted || last == wanted) && answered) break;
            std::this_thread::sleep_for(50ms);
        }
        return last;
    }

    // Requests of a command the application sent so far.
    int count_requests(const std::string& command) {
        int n = 0;
        for (const lpcp_message& m : relay->from_application())
            if (m.is_request(command)) n++;
        return n;
    }

    // The log lines that hold `text` once `at_least` of them have come (all
    // that came when fewer come within the time).
    std::vector<std::string> logged_lines(const std::string& text, size_t at_least = 1) {
        std::vector<std::string> found;
        const auto deadline = clock_type::now() + 10s;
        while (clock_type::now() < deadline) {
            found.clear();
            for (const lpcp_message& m : relay->from_application())
                if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SYSLOG" &&
                    m.body.find(text) != std::string::npos)
                    found.push_back(m.body);
            if (found.size() >= at_least) break;
            std::this_thread::sleep_for(50ms);
        }
        return found;
    }
    std::string logged(const std::string& text) {
        const std::vector<std::string> lines = logged_lines(text);
        return lines.empty() ? std::string() : lines.front();
    }

    // A new phone takes the default SIP port, 5060 of every address: in a
    // network of its own it takes it from no test beside it. First: lid
    // and the relay end before it.
    std::unique_ptr<private_network> network;
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    int next_cseq = 70000;
};

// Word n of a /proc file as the information screen counts words.
std::string proc_word(const std::string& path, int n) {
    std::ifstream in(path);
    std::string word;
    for (int i = 0; i <= n; i++)
        if (!(in >> word)) return std::string();
    return word;
}

TEST_F(UiConfiguration, WizardAsksANewPhoneForWhatItLacks) {
    const std::string why = private_network::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    network = std::make_unique<private_network>("wizard");
    ASSERT_TRUE(network->entered()) << network->error();
    lid.run_in_namespace(network->name());
    start({});
    past_start_screen();
    ASSERT_TRUE(showing("Select Language:"));
    EXPECT_EQ(shows("English").lines[1], "\x1b" "        English       \x1a");
    press({"ENTER"});
    EXPECT_EQ(stored("language"), "English");
    // DHCP is on by default: "Off" is the third soft key; then the address.
    ASSERT_TRUE(showing("Are you using DHCP?"));
    press({"F3"});
    // Each address is typed over a cleared form (the daemon may offer the
    // host's own address).
    ASSERT_TRUE(showing("IP Address:"));
    press({"CLEAR", "1", "0", "#", "0", "#", "0", "#", "2", "ENTER"});
    EXPECT_EQ(stored("ip_adr"), "10.0.0.2");
    ASSERT_TRUE(showing("Netmask:"));
    press({"CLEAR", "2", "5", "5", "2", "5", "5", "2", "5", "5", "0", "ENTER"});
    EXPECT_EQ(stored("netmask"), "255.255.255.0");
    ASSERT_TRUE(showing("IP Gateway:"));
    press({"CLEAR", "1", "0", "#", "0", "#", "0", "#", "1", "ENTER"});
    ASSERT_TRUE(showing("DNS Server:"));
    press({"CLEAR", "1", "0", "#", "0", "#", "0", "#", "1", "ENTER"});
    EXPECT_EQ(stored("dns_server1"), "10.0.0.1");
    // Tone scheme: Germany is the fourth row.
    ASSERT_TRUE(showing("Select Dialtone:"));
    press({"RIGHT", "RIGHT", "RIGHT"});
    ASSERT_TRUE(showing("Germany"));
    press({"ENTER"});
    EXPECT_EQ(stored("tone_scheme"), "GER");
    // Time zone: Berlin is row 38.
    ASSERT_TRUE(showing("Select Timezone:"));
    press_times("RIGHT", 38);
    ASSERT_TRUE(showing("+1: Germany (Berlin)"));
    setting("sip_proxy", "10.0.0.1");
    press({"ENTER"});
    EXPECT_EQ(stored("timezone"), "GER+1");
    EXPECT_EQ(stored("utc_offset"), "3600");
    EXPECT_EQ(stored("dst"), "3600 03.05.07 02:00:00 10.05.07 03:00:00");
    EXPECT_NE(logged("start DST: 03/"), "");
    EXPECT_NE(logged("end DST: 10/"), "");
    // The account, typed before the proxy's name that the prompt offers.
    ASSERT_TRUE(showing("Account:"));
    ASSERT_TRUE(showing("@10.0.0.1"));
    digit_mode();
    press({"2", "0", "0", "ENTER"});
    EXPECT_EQ(stored("user_name1"), "200");
    EXPECT_EQ(stored("user_host1"), "10.0.0.1");
    EXPECT_TRUE(showing("   DND   PhoneBk CallLog"));
}

TEST_F(UiConfiguration, MenuPagesInAdministratorAndUserMode) {
    start();
    past_start_screen();
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    // The pages by their titles, along the ring from "Call Forwarding".
    const std::vector<std::string> admin = {"Forwarding Options", "Configuration", "Headset Device",
                                            "Volume Settings",    "General Settings", "Web Interface",
                                            "Other Settings",     "System Info",      "VLAN Settings",
                                            "SW Update",          "Phone Behaviour",  "Information",
                                            "Call Forwarding"};
    const std::vector<std::string> user = {"Forwarding Options", "Configuration", "Headset Device",
                                           "Volume Settings",    "General Settings", "SW Update",
                                           "Phone Behaviour",    "Information",      "Call Forwarding"};
    press({"FUNCTION"});
    ASSERT_TRUE(showing("Call Forwarding"));
    for (const std::string& title : admin) {
        press({"RIGHT"});
        ASSERT_TRUE(showing(title)) << "administrator ring";
    }
    setting("admin_mode", "false");
    for (const std::string& title : user) {
        press({"RIGHT"});
        ASSERT_TRUE(showing(title)) << "user ring";
    }
    press({"LEFT"});
    ASSERT_TRUE(showing("Information"));
    setting("admin_mode", "true");

    // A soft key of each kind reaches its screen.
    struct row {
        int right;  // RIGHT presses from "Call Forwarding"
        const char* key;
        const char* shown;
    } rows[] = {
        {0, "F3", "Redirect target:"},            // Call Forwarding: Always
        {1, "F2", "Busy target:"},                // Forwarding Options
        {2, "F2", "Reboot?"},                     // Configuration
        {3, "F2", "   DND   PhoneBk CallLog"},    // Headset Device: a choice, then idle
        {4, "F1", "Handset Volume:"},             // Volume Settings
        {5, "F2", "Select Language:"},            // General Settings
        {6, "F2", "HTTP Port:"},                  // Web Interface
        {7, "F1", "Select Timezone:"},            // Other Settings: the wizard's step
        {8, "F1", "Net Info (packets)"},          // System Info
        {9, "F1", "ID:"},                         // VLAN Settings
        {10, "F2", "   DND   PhoneBk CallLog"},   // SW Update: nothing to fetch
        {11, "F1", "Call Waiting Indication?"},   // Phone Behaviour
        {12, "F3", "drux710-SIP 3.56y 6154"},     // Information: the version, read only
    };
    for (const row& r : rows) {
        press({"CANCEL"});
        ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
        press({"FUNCTION"});
        ASSERT_TRUE(showing("Call Forwarding"));
        press_times("RIGHT", r.right);
        press({r.key});
        EXPECT_TRUE(showing(r.shown)) << r.key;
        press({"CANCEL"});
    }

    // Forwarding "Time": the target, then the time.
    press({"CANCEL"});
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    press({"FUNCTION"});
    ASSERT_TRUE(showing("Call Forwarding"));
    press({"F2"});
    ASSERT_TRUE(showing("Redirect target:"));
    digit_mode();
    press({"2", "0", "1", "ENTER"});
    EXPECT_EQ(stored("redirect_event"), "time");
    EXPECT_EQ(stored("redirect_number"), "201");
    ASSERT_TRUE(showing("Redirect time:"));
    press({"2", "0", "ENTER"});
    EXPECT_EQ(stored("redirect_time"), "20");
    EXPECT_TRUE(showing("*Time"));
}

TEST_F(UiConfiguration, PhoneBookByKeysSurvivesARestart) {
    start();
    past_start_screen();
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    // Two new entries: the name in small letters (multi-tap), then the number.
    const struct {
        std::vector<const char*> name_keys;
        const char* name;
        const char* number;
    } entries[] = {{{"2", "3", "2", "6"}, "adam", "101"}, {{"2", "2", "3", "3", "6", "6"}, "ben", "102"}};
    for (const auto& e : entries) {
        // The phone book opens on its first entry; LEFT from there is the
        // "<New Item>" line.
        press({"F2"});
        ASSERT_TRUE(showing("Edit"));
        if (screen_of(relay->from_application()).lines[0].find("<New Item>") == std::string::npos) press({"LEFT"});
        ASSERT_TRUE(showing("<New Item>"));
        press({"F2"});
        ASSERT_TRUE(showing("Edit Name:"));
        for (const char* k : e.name_keys) press({k});
        ASSERT_TRUE(showing(e.name));
        press({"ENTER"});
        ASSERT_TRUE(showing("Edit Number:"));
        for (const char* c = e.number; *c; c++) press({std::string(1, *c).c_str()});
        press({"ENTER"});
        EXPECT_EQ(stored(std::string("tu_") + (e.name[0] == 'a' ? "0" : "1"), e.number), e.number);
        press({"CANCEL"});
        ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    }
    EXPECT_EQ(stored("tn_0"), "adam");
    EXPECT_EQ(stored("tn_1"), "ben");

    // Search by letter: "2" twice is "b".
    setting("edit_alpha_mode", "abc");
    skip(2000);
    press({"F2"});
    ASSERT_TRUE(showing("adam"));
    press({"2", "2"});
    ASSERT_TRUE(showing("ben"));
    // Edit in two steps: the name stays, the number gains a digit.
    press({"F2"});
    ASSERT_TRUE(showing("Edit Name:"));
    press({"ENTER"});
    ASSERT_TRUE(showing("Edit Number:"));
    press({"3", "ENTER"});
    EXPECT_EQ(stored("tu_1", "1023"), "1023");
    // Delete the first entry.
    press({"LEFT"});
    ASSERT_TRUE(showing("adam"));
    press({"F3"});
    EXPECT_EQ(stored("tu_0", ""), "");
    EXPECT_EQ(stored("tc_0", "none"), "none");

    // Both programs start again on the same flash: the phone book is there.
    lid.stop();
    start({});
    past_start_screen();
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    press({"F2"});
    EXPECT_TRUE(showing("ben"));
    press({"RIGHT"});
    EXPECT_TRUE(showing("<New Item>"));
    press({"RIGHT"});
    EXPECT_TRUE(showing("ben"));
}

// The lists are browsed as far as calls can be made here: the call screens
// that end a call are not part of this phone yet, so one call is placed,
// from the phone book, after the lists were looked at.
TEST_F(UiConfiguration, CallListScreenAndACallFromThePhoneBook) {
    std::vector<std::string> records = complete_settings_records();
    records.push_back("tn_0:RW:carl");
    records.push_back("tu_0:RW:300");
    start(records);
    past_start_screen();
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    press({"F3"});
    ASSERT_TRUE(showing("Select List:"));
    ASSERT_TRUE(showing(" Missed "));
    for (const char* list : {"F1", "F2", "F3"}) {
        press({list});
        ASSERT_TRUE(showing("(No data available)")) << list;
        press({"CANCEL"});
        ASSERT_TRUE(showing("Select List:")) << list;
    }
    press({"F3", "CLEAR"});
    ASSERT_TRUE(showing("Select List:"));
    press({"CLEAR"});
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    // ENTER on a phone-book entry dials its number from the identity.
    press({"F2"});
    ASSERT_TRUE(showing("carl"));
    press({"ENTER"});
    EXPECT_NE(logged("sip::command: DIAL"), "");
}

// ENTER on a phone-book entry places the call: sipp, as the called party,
// receives the INVITE for the entry's number and answers it busy.
TEST_F(UiConfiguration, PhoneBookEntryCallsThePeer) {
    if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
    sipp_uas uas;
    const std::string address = own_address(72);
    const int port = free_port();
    ASSERT_TRUE(uas.start(lid.board(), "busy",
                          uas_scenario("  <recv request=\"INVITE\"/>\n" + uas_send("SIP/2.0 486 Busy Here") +
                                       "  <recv request=\"ACK\"/>\n"),
                          address, port));
    std::vector<std::string> records = complete_settings_records();
    records.push_back("tn_0:RW:bob");
    records.push_back("tu_0:RW:bob@" + address + ":" + std::to_string(port));
    start(records);
    past_start_screen();
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    press({"F2"});
    ASSERT_TRUE(showing("bob"));
    press({"ENTER"});
    EXPECT_EQ(uas.wait(), 0) << uas.messages();
    EXPECT_NE(uas.messages().find("INVITE sip:bob@" + address + ":" + std::to_string(port)), std::string::npos)
        << uas.messages();
}

TEST_F(UiConfiguration, EnumWritesTheDialPlanOfTheIdentity) {
    start();
    past_start_screen();
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    // Menu, Other Settings, "Reg": the identities; page 4 is the dial plan.
    press({"FUNCTION"});
    press_times("RIGHT", 7);
    ASSERT_TRUE(showing("Other Settings"));
    press({"F2"});
    ASSERT_TRUE(showing("1* tester@127.0.0.1:9"));
    press({"LEFT"});
    ASSERT_TRUE(showing("No Dialplan"));
    press({"F3"});
    ASSERT_TRUE(showing("Use ENUM?"));
    press({"F1"});
    ASSERT_TRUE(showing("Country Code:"));
    press({"4", "9", "ENTER"});
    ASSERT_TRUE(showing("Area Code:"));
    press({"3", "0", "ENTER"});
    EXPECT_EQ(stored("user_dp_exp1"), "ENUM 49 30");
    EXPECT_EQ(stored("user_dp_str1"),
              "|^00([0-9]*)$|sip:+\\1@\\d;phone=yes| |^0([0-9]*)$|sip:+49\\1@\\d;phone=yes| "
              "|^([0-9]*)$|sip:+4930\\1@\\d;phone=yes| |^([a-zA-Z]+:.*)$|\\1\\2| "
              "|^([a-zA-Z0-9&=+\\$,;?\\-_.!~*'()%]+@.+)|sip:\\1| |^([a-zA-Z0-9&=+\\$,;?\\-_.!~*'()%]*)$|sip:\\1@\\d|");
    EXPECT_TRUE(showing("1* ENUM 49 30"));
}

// Identity 1 registers at kamailio; identity 2 is the active one, so the
// page offers "Activate" for identity 1.
TEST_F(UiConfiguration, IdentitiesPageShowsKamailiosAnswer) {
    if (kamailio_path().empty() || kamcmd_path().empty())
        GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
    const std::string registrar_address = own_address(71);
    const int registrar_port = free_port();
    ASSERT_GT(registrar_port, 0);
    kamailio_registrar registrar;
    ASSERT_TRUE(registrar.start(lid.board(), registrar_address, registrar_port, {{"alice", "pw"}})) << registrar.log();
    const std::string host = registrar_address + ":" + std::to_string(registrar_port);
    std::vector<std::string> records;
    for (const std::string& r : complete_settings_records())
        if (r.compare(0, 10, "user_name1") != 0 && r.compare(0, 10, "user_host1") != 0) records.push_back(r);
    for (const std::string& r :
         std::vector<std::string>{"user_name1:RW:alice", "user_host1:RW:" + host, "user_pass1:RW:pw", "active_line:RW:2"})
        records.push_back(r);
    start(records);
    past_start_screen();
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    const auto deadline = clock_type::now() + 20s;
    while (registrar.bindings().find("alice") == std::string::npos && clock_type::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(registrar.bindings().find("alice"), std::string::npos) << registrar.log();

    press({"FUNCTION"});
    press_times("RIGHT", 7);
    ASSERT_TRUE(showing("Other Settings"));
    press({"F2"});
    const display_grid account = shows("1: alice@");
    EXPECT_EQ(account.lines[0], ("1: alice@" + host + std::string(24, ' ')).substr(0, 22) + " \x1a");
    EXPECT_EQ(account.lines[1], "  Next  Activate  Edit  ");
    // Page 3: the registration as kamailio answered it ("200 OK").
    press({"RIGHT", "RIGHT"});
    EXPECT_TRUE(showing("1: OK                  "));
    // "Activate" makes identity 1 the one of outgoing calls.
    press({"F2"});
    EXPECT_EQ(stored("active_line"), "1");
    EXPECT_TRUE(showing("   DND   PhoneBk CallLog"));
    registrar.stop();
}

TEST_F(UiConfiguration, ResetWithTheAdministratorPasswordThenReboot) {
    start();
    past_start_screen();
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    press({"FUNCTION", "RIGHT", "RIGHT"});
    ASSERT_TRUE(showing("Configuration"));
    // The prompt cancelled, or left empty: back to the menu, nothing reset.
    for (const char* leave : {"CANCEL", "ENTER"}) {
        press({"F1"});
        ASSERT_TRUE(showing("Admin Mode Pwd"));
        press({leave});
        ASSERT_TRUE(showing("Configuration")) << leave;
        EXPECT_EQ(count_requests("SETTINGS RESET"), 0) << leave;
    }
    // A wrong password: the same.
    press({"F1"});
    ASSERT_TRUE(showing("Admin Mode Pwd"));
    digit_mode();
    press({"1", "1", "1", "1", "ENTER"});
    ASSERT_TRUE(showing("Configuration"));
    EXPECT_EQ(count_requests("SETTINGS RESET"), 0);
    // The default password 5172.
    press({"F1"});
    ASSERT_TRUE(showing("Admin Mode Pwd"));
    digit_mode();
    press({"5", "1", "7", "2"});
    ASSERT_TRUE(showing("****"));
    press({"ENTER"});
    ASSERT_TRUE(showing("Reboot?"));
    EXPECT_EQ(count_requests("SETTINGS RESET"), 1);
    // "Reboot?" confirmed: two seconds later the application asks the
    // daemon to restart, and lid ends for the board's restart.
    press({"ENTER"});
    skip(2500);
    const auto deadline = clock_type::now() + 10s;
    while (count_requests("QUIT") == 0 && clock_type::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_requests("QUIT"), 1);
    EXPECT_EQ(count_requests("SETTINGS RESET"), 1);
    EXPECT_EQ(lid.exit_status(10s), 75);
    EXPECT_EQ(lid.sanitizer_reports(), "");
    relay.reset();
}

TEST_F(UiConfiguration, InformationScreensReadProc) {
    start();
    past_start_screen();
    ASSERT_TRUE(showing("   DND   PhoneBk CallLog"));
    press({"FUNCTION"});
    press_times("RIGHT", 8);
    ASSERT_TRUE(showing("System Info"));
    // Memory: the total of /proc/meminfo and a free figure.
    press({"F3"});
    ASSERT_TRUE(showing("Memory (kB)"));
    const std::string total = proc_word("/proc/meminfo", 1);
    const display_grid memory = shows("Total: " + total + " Free: ");
    EXPECT_TRUE(std::regex_match(memory.lines[1], std::regex("Total: " + total + " Free: [0-9]+ *")))
        << memory.lines[1];
    press({"CANCEL"});
    ASSERT_TRUE(showing("System Info"));
    // Network: the packet counters lie between two readings of the test.
    const long rx_before = std::atol(proc_word("/proc/net/dev", 39).c_str());
    press({"F1"});
    ASSERT_TRUE(showing("Net Info (packets)"));
    skip(1000);
    const display_grid net = shows("eth0: Rx");
    const long rx_after = std::atol(proc_word("/proc/net/dev", 39).c_str());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(net.lines[1], m, std::regex("eth0: Rx([0-9]+) Tx([0-9]+) *"))) << net.lines[1];
    EXPECT_GE(std::atol(m[1].str().c_str()), rx_before);
    EXPECT_LE(std::atol(m[1].str().c_str()), rx_after);
}

}  // namespace
