// The daemon's settings in flash across restarts: the real lid on a board
// whose boot environment and settings log the test wrote. The real phone
// application, behind a recording relay, stores and deletes settings when it
// reads the daemon's registration; after lid is killed and started again,
// its registration carries what was stored, the settings partition holds
// the records, and a reset, a value too long for a record, a store and a
// deletion from a fake application give their answers and their records.
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "support/loopback.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// The start-up sleeps take about 8 seconds; the bound leaves room for a
// loaded machine.
constexpr auto start_up = 60s;

// The settings of a registration: name -> (value, permission).
using registered = std::map<std::string, std::pair<std::string, std::string>>;

registered settings_of(const std::vector<lpcp_message>& messages) {
    registered out;
    for (const lpcp_message& m : messages)
        if (m.is_request("SETTINGS PARM")) out[m.header("Name")] = {m.body, m.header("Permission")};
    return out;
}

// The request of the application with that line and Name, answered by lid
// with "200 Ok" (replies carry the request's CSeq).
bool answered_by_lid(recording_relay& relay, const std::string& line, const std::string& name,
                     std::chrono::seconds within) {
    const auto deadline = clock_type::now() + within;
    while (clock_type::now() < deadline) {
        for (const lpcp_message& request : relay.from_application()) {
            if (!request.is_request(line) || request.header("Name") != name) continue;
            for (const lpcp_message& reply : relay.from_lid())
                if (reply.start_line == "LPCP/1.1 200 Ok" && reply.header("CSeq") == request.header("CSeq"))
                    return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Every record of the settings partition in its format: a big-endian length
// word (text plus 2), the text, a pad byte 0xFF after an odd length, the
// next record at an even offset; erased flash after the last.
std::vector<std::string> checked_records(const std::string& partition) {
    EXPECT_EQ(partition.size(), 65536u);
    size_t end = 0;
    const std::vector<std::string> texts = test_support::settings_log_texts(partition, &end);
    size_t at = 0;
    for (const std::string& text : texts) {
        const size_t length = text.size() + 2;
        EXPECT_EQ(at % 2, 0u);
        EXPECT_EQ(static_cast<unsigned char>(partition[at]), length >> 8) << text;
        EXPECT_EQ(static_cast<unsigned char>(partition[at + 1]), length & 0xFF) << text;
        if (length & 1) { EXPECT_EQ(partition[at + length], '\xFF') << text; }
        at += length + (length & 1);
    }
    EXPECT_EQ(partition.find_first_not_of('\xFF', end), std::string::npos) << "bytes after the log";
    return texts;
}

bool holds(const std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& t : texts)
        if (t == text) return true;
    return false;
}

TEST(LidFlash, SettingsFromTheApplicationOutliveARestartOfTheDaemon) {
    lid_process lid;
    ASSERT_FALSE(lid.board().empty());
    // A board of our own: its hardware address, and settings that make the
    // application store and delete at once (an old password to move into
    // identity 4, a correct administrator login).
    ASSERT_TRUE(test_support::write_boot_environment(lid.board(), {"bootdelay=3", "ethaddr=02:5A:C3:12:34:56"}));
    ASSERT_TRUE(test_support::write_settings_log(
        lid.board(), {"user_name4:RW:alice", "user_host4:RW:example.test", "auth_user2:RW:ALICE",
                      "auth_realm2:RW:Example.Test", "auth_pass2:RW:secret", "phone_name:RW:hall",
                      "admin_mode:RW:false", "admin_mode_login:RW:5172", "use_nw_port:RW:on",
                      "network_id_port:RW:" + std::to_string(test_support::free_sip_port())}));

    const int application_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper = lid.board() + "/vant710.sh";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\nexec '" << VANT710_PATH << "' \"$@\" --server-port " << application_port << "\n";
    }
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    {
        recording_relay relay(application_port);
        ASSERT_GT(relay.port, 0);
        ASSERT_TRUE(lid.start(wrapper, relay.port));
        EXPECT_TRUE(answered_by_lid(relay, "SETTINGS DEL", "auth_pass2", start_up)) << lid.read("stderr");
        EXPECT_TRUE(answered_by_lid(relay, "SETTINGS STORE", "user_pass4", 10s));
        EXPECT_TRUE(answered_by_lid(relay, "SETTINGS STORE", "admin_mode", 10s));
        EXPECT_TRUE(answered_by_lid(relay, "SETTINGS STORE", "admin_mode_login", 10s));
        const std::vector<lpcp_message> from_lid = relay.from_lid();
        ASSERT_FALSE(from_lid.empty());
        EXPECT_EQ(from_lid.front().header("MAC"), "025AC3123456") << "from the boot environment";
        // A power cut: no chance to write anything more.
        lid.stop();
        EXPECT_EQ(lid.sanitizer_reports(), "");
    }

    // The settings partition holds the changes as records.
    std::vector<std::string> records = checked_records(lid.read("mtd4"));
    EXPECT_TRUE(holds(records, "user_pass4:RW:secret"));
    EXPECT_TRUE(holds(records, "auth_pass2:D:"));
    EXPECT_TRUE(holds(records, "admin_mode:RW:on"));
    EXPECT_TRUE(holds(records, "admin_mode_login:RW:"));

    // Started again: the registration announces them.
    fake_application application;
    ASSERT_TRUE(application.listening());
    ASSERT_TRUE(lid.start("/bin/true", application.port));
    auto connection = application.accept(start_up);
    ASSERT_TRUE(connection) << "lid did not connect\n" << lid.read("stderr");
    const auto registration = connection->until(is_request("SETTINGS END"), 20s);
    ASSERT_FALSE(registration.empty());
    EXPECT_EQ(registration.front().header("MAC"), "025AC3123456");
    registered loaded = settings_of(registration);
    EXPECT_EQ(loaded["mac"], std::make_pair(std::string("025AC3123456"), std::string("R")));
    EXPECT_EQ(loaded["user_pass4"], std::make_pair(std::string("secret"), std::string("RW")));
    EXPECT_EQ(loaded["admin_mode"].first, "on");
    EXPECT_EQ(loaded["admin_mode_login"].first, "");
    EXPECT_EQ(loaded["phone_name"].first, "hall");
    EXPECT_EQ(loaded.count("auth_pass2"), 0u);

    // A value longer than a record holds is refused and reported; a store
    // and a deletion are answered and written.
    ASSERT_TRUE(connection->send(request("SETTINGS STORE", 1, "Name: web_note\r\n", std::string(9000, 'n')) +
                                 request("SETTINGS STORE", 2, "Name: fresh\r\n", "1") +
                                 request("SETTINGS DEL", 3, "Name: phone_name\r\n")));
    EXPECT_EQ(status_of_reply(*connection, 1), "LPCP/1.1 413 Value too long");
    EXPECT_EQ(status_of_reply(*connection, 2), "LPCP/1.1 200 Ok");
    EXPECT_EQ(status_of_reply(*connection, 3), "LPCP/1.1 200 Ok");
    EXPECT_NE(lid.read("calls.log").find("settings: web_note is not stored: its value of 9000 bytes is longer than "
                                         "a flash record holds"),
              std::string::npos);
    records = checked_records(lid.read("mtd4"));
    EXPECT_TRUE(holds(records, "fresh:RW:1"));
    EXPECT_TRUE(holds(records, "phone_name:D:"));

    // The reset: the three defaults announced before the answer, and alone
    // in flash.
    ASSERT_TRUE(connection->send(request("SETTINGS RESET", 4)));
    const auto reset = connection->until(is_reply, 10s);
    ASSERT_EQ(reset.size(), 4u);
    EXPECT_EQ(reset[3].start_line, "LPCP/1.1 200 Ok");
    EXPECT_EQ(reset[3].header("CSeq"), "4");
    const registered defaults = settings_of(reset);
    EXPECT_EQ(defaults, (registered{{"mac", {"025AC3123456", "R"}},
                                    {"dhcp", {"on", "RW"}},
                                    {"phone_type", {"drux710-SIP", "RW"}}}));
    EXPECT_EQ(checked_records(lid.read("mtd4")),
              (std::vector<std::string>{"mac:R:025AC3123456", "dhcp:RW:on", "phone_type:RW:drux710-SIP"}));

    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
    lid.stop();
    EXPECT_EQ(lid.sanitizer_reports(), "");
}

}  // namespace
