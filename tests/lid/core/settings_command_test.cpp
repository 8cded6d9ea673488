// The application's SETTINGS requests as the daemon executes them on a
// simulated board: replies, what reaches memory and the log, values the
// log cannot hold, deletions, the reset to the defaults and its messages,
// and address settings that take effect on the interface.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "board/board.h"
#include "lid/core/dhcp_client.h"
#include "lpcp_peer.h"
#include "support/flash_images.h"

namespace lpcp_test {
namespace {

class SettingsCommand : public LpcpPeer {
protected:
    void SetUp() override {
        LpcpPeer::SetUp();
        char pattern[] = "/tmp/settings-command-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        board_set_keyboard_input(false);
        ASSERT_TRUE(board_init(dir.c_str()));
        settings.clear();
        LoadFlashSettings();
        // The daemon started with DHCP on; a lease's work, if any, runs.
        dhcp_lease_work_ended = false;
    }
    void TearDown() override {
        board_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        LpcpPeer::TearDown();
    }

    std::string file(const std::string& name) const { return test_support::read_binary(dir + "/" + name); }
    std::vector<std::string> log_texts() const { return test_support::settings_log_texts(file("mtd4")); }

    static std::string store(const std::string& name, const std::string& value, int cseq = 1) {
        return "SETTINGS STORE LPCP/1.1\r\nName: " + name + "\r\nCSeq: " + std::to_string(cseq) +
               "\r\nContent-Length: " + std::to_string(value.size()) + "\r\n\r\n" + value;
    }
    static std::string reply(const std::string& status, int cseq = 1) {
        return "LPCP/1.1 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
    }

    std::string dir;
};

TEST_F(SettingsCommand, StoreRepliesAndWhatIsKept) {
    struct row {
        std::string name;
        std::string body;
        std::string status;
        const char* stored;  // the value afterwards; null: no such setting
        const char* record;  // the record appended; null: none
    };
    const row rows[] = {
        {"dhcp", "off", "200 Ok", "off", "dhcp:RW:off"},
        {"vantserver1", "10.0.0.1:1298", "200 Ok", "10.0.0.1:1298", "vantserver1:RW:10.0.0.1:1298"},
        {"phone_type", "foo", "200 Ok", "drux710-SIP", "phone_type:RW:drux710-SIP"},
        {"phone_type", "DRUX710-h323", "200 Ok", "DRUX710-h323", "phone_type:RW:DRUX710-h323"},
        {"dhcp", "off", "200 Ok", "off", "dhcp:RW:off"},  // unchanged, appended again
        {"my-setting", "x", "200 Ok", nullptr, nullptr},
        {"current_time", "12:00", "200 Ok", nullptr, nullptr},
        {"mac", "025AC3FFFFFF", "200 Ok", "025AC3000001", nullptr},
        {"big", std::string(8088, 'v'), "413 Value too long", nullptr, nullptr},
        {"nul", std::string("a\0b", 3), "400 Value not storable", nullptr, nullptr},
        {"empty", "", "200 Ok", "", "empty:RW:"},
    };
    int cseq = 10;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name + "=" + r.body.substr(0, 20));
        const size_t records = log_texts().size();
        receive(store(r.name, r.body, cseq));
        EXPECT_EQ(output(), reply(r.status, cseq));
        cseq++;
        const auto it = GetSetting(make(r.name));
        if (r.stored) {
            ASSERT_TRUE(it != settings.end());
            EXPECT_EQ(text(it->value), r.stored);
        } else {
            EXPECT_TRUE(it == settings.end());
        }
        const std::vector<std::string> texts = log_texts();
        if (r.record) {
            ASSERT_EQ(texts.size(), records + 1);
            EXPECT_EQ(texts.back(), r.record);
        } else {
            EXPECT_EQ(texts.size(), records);
        }
    }
    // The refusal is in the board's calls log.
    EXPECT_NE(file("calls.log").find("settings: big is not stored: its value of 8088 bytes is longer than a flash "
                                     "record holds (8087 bytes)"),
              std::string::npos)
        << file("calls.log");
    // What was answered "200 Ok" and kept is there after a restart.
    const std::map<std::string, std::string> before = [] {
        std::map<std::string, std::string> m;
        for (const setting_packet& s : settings) m[text(s.name)] = text(s.value);
        return m;
    }();
    settings.clear();
    LoadFlashSettings();
    for (const auto& [name, value] : before) EXPECT_EQ(text(ReadSetting(make(name))), value) << name;
    EXPECT_EQ(settings.size(), static_cast<int>(before.size()));
}

TEST_F(SettingsCommand, DeleteResetAndOtherSubcommands) {
    receive(store("gone", "1", 1));
    receive("SETTINGS DEL LPCP/1.1\r\nName: gone\r\nCSeq: 2\r\n\r\n");
    receive("SETTINGS DEL LPCP/1.1\r\nName: mac\r\nCSeq: 3\r\n\r\n");
    receive("SETTINGS BOGUS LPCP/1.1\r\nName: gone\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(output(), reply("200 Ok", 1) + reply("200 Ok", 2) + reply("200 Ok", 3) + reply("500 Bad Request", 4));
    EXPECT_TRUE(GetSetting(str("gone")) == settings.end());
    EXPECT_EQ(text(ReadSetting(str("mac"))), "025AC3000001") << "read-only, kept";
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"gone:RW:1", "gone:D:"}));

    // RESET: the three defaults reported before the reply, and in flash.
    receive(store("dhcp", "off", 5));
    receive("settings reset LPCP/1.1\r\nCSeq: 6\r\n\r\n");
    EXPECT_EQ(output(),
              reply("200 Ok", 5) +
                  "SETTINGS PARM LPCP/1.1\r\nName: mac\r\nPermission: R\r\nCSeq: 1\r\nContent-Length: 12\r\n\r\n"
                  "025AC3000001"
                  "SETTINGS PARM LPCP/1.1\r\nName: dhcp\r\nPermission: RW\r\nCSeq: 2\r\nContent-Length: 2\r\n\r\non"
                  "SETTINGS PARM LPCP/1.1\r\nName: phone_type\r\nPermission: RW\r\nCSeq: 3\r\nContent-Length: 11\r\n\r\n"
                  "drux710-SIP" +
                  reply("200 Ok", 6));
    EXPECT_EQ(log_texts(),
              (std::vector<std::string>{"mac:R:025AC3000001", "dhcp:RW:on", "phone_type:RW:drux710-SIP"}));
    settings.clear();
    LoadFlashSettings();
    EXPECT_EQ(settings.size(), 3);
    EXPECT_EQ(text(ReadSetting(str("dhcp"))), "on");
}

TEST_F(SettingsCommand, AddressSettingsChangeTheInterfaceAtOnce) {
    StoreSetting(str("ip_adr"), str("10.0.0.5"), str("RW"));
    StoreSetting(str("netmask"), str("255.255.255.0"), str("RW"));
    StoreSetting(str("gateway"), str("10.0.0.1"), str("RW"));
    receive(store("ip_adr", "10.0.0.5", 1));       // the stored address: nothing happens
    receive(store("ip_adr", "10.0.0.9", 2));       // a new one
    receive(store("gateway", "10.0.0.254", 3));
    receive(store("dns_domain", "example.org", 4));  // no effect on the interface
    receive(store("ip_adr", std::string(9000, '1'), 5));  // refused: no effect either
    EXPECT_EQ(output(), reply("200 Ok", 1) + reply("200 Ok", 2) + reply("200 Ok", 3) + reply("200 Ok", 4) +
                            reply("413 Value too long", 5));
    std::vector<std::string> lines;
    std::istringstream in(file("net.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(24));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "interface eth0 address 10.0.0.9 netmask 255.255.255.0 gateway 10.0.0.1",
                         "interface eth0 address 10.0.0.9 netmask 255.255.255.0 gateway 10.0.0.254"}));
    EXPECT_EQ(text(ReadSetting(str("ip_adr"))), "10.0.0.9");
}

// The application turning DHCP off (in any case) ends the lease's timers at
// once, before a renewal or the search at the lease's end can take the
// address back; storing it on leaves the lease as it was.
TEST_F(SettingsCommand, DhcpSetOffEndsTheLeasesTimersAtOnce) {
    dhcp_state = 2;
    dhcp_server_id = str("10.0.0.1");
    set_dhcp_lease_time(120);
    receive(store("dhcp", "on", 1));
    EXPECT_TRUE(dhcp_renew_timer.armed());
    EXPECT_TRUE(dhcp_expiry_timer.armed());
    receive(store("dhcp", "OFF", 2));
    EXPECT_EQ(output(), reply("200 Ok", 1) + reply("200 Ok", 2));
    EXPECT_FALSE(dhcp_renew_timer.armed());
    EXPECT_FALSE(dhcp_expiry_timer.armed());
    dhcp_renew_timer.clear();
    dhcp_expiry_timer.clear();
    dhcp_server_id = str();
    dhcp_state = 0;
}

// What a STORE of dhcp does to a lease held, by what lid kept. An "off" the
// flash could not keep (503; the application then puts "on" back) ends
// nothing: the renewal stays due at the half of the lease. A kept "off"
// ends the lease's work, and "on" takes it up at once: the renewal goes out
// now. "On" with the user's address on the interface acts only from the
// next start, and the answer says so.
TEST_F(SettingsCommand, DhcpOffNotKeptEndsNothingAndOnTakesTheLeaseUpAgain) {
    struct row {
        const char* what;
        bool flash_writable;
        const char* address_while_off;  // stored between off and on; null: none
        const char* off_reply;
        const char* on_reply;
        bool renewal_out;  // a renewal went out on "on"
    };
    const row rows[] = {
        {"refused off", false, nullptr, "503 Flash not written", "503 Flash not written", false},
        {"kept off", true, nullptr, "200 Ok", "200 Ok", true},
        {"fixed address", true, "10.0.0.9", "200 Ok", "202 Takes effect at the next start", false},
    };
    int cseq = 1;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        board_shutdown();
        std::filesystem::remove(dir + "/mtd4");
        ASSERT_TRUE(board_init(dir.c_str()));
        // A log the board reads short is never written: every change is
        // kept in memory only.
        if (!r.flash_writable) std::ofstream(dir + "/mtd4", std::ios::trunc).flush();
        settings.clear();
        LoadFlashSettings();
        StoreSetting(str("ip_adr"), str("10.0.0.5"), str("RW"));
        StoreSetting(str("dhcp"), str("on"), str("RW"));
        output();
        // The lease of 10.0.0.5, renewed at 60 s, ending at 120 s.
        dhcp_lease_work_ended = false;
        dhcp_state = 2;
        dhcp_server_id = str("10.0.0.1");
        dhcp_lease_address = str("10.0.0.5");
        set_dhcp_lease_time(120);

        const int off = cseq++;
        receive(store("dhcp", "off", off));
        EXPECT_EQ(output(), reply(r.off_reply, off));
        EXPECT_EQ(dhcp_renew_timer.armed(), !r.flash_writable) << "the lease's work ends only with a kept off";
        if (r.address_while_off) receive(store("ip_adr", r.address_while_off, cseq++));
        output();
        const int on = cseq++;
        receive(store("dhcp", "on", on));
        EXPECT_EQ(output(), reply(r.on_reply, on));
        if (r.renewal_out) {
            EXPECT_EQ(dhcp_tries, 1) << "the renewal went out at once";
            EXPECT_TRUE(dhcp_retransmit_timer.armed());
            EXPECT_TRUE(dhcp_expiry_timer.armed());
        } else if (r.flash_writable) {
            for (const timeout* t : {&dhcp_renew_timer, &dhcp_expiry_timer, &dhcp_retransmit_timer})
                EXPECT_FALSE(t->armed()) << "nothing runs before the next start";
        } else {
            EXPECT_EQ(dhcp_tries, 0) << "nothing was ended, nothing is sent early";
            EXPECT_GT(dhcp_renew_timer.remaining_ms(), 50 * 1000) << "the renewal is due at the half of the lease";
            EXPECT_GT(dhcp_expiry_timer.remaining_ms(), 110 * 1000);
        }
        dhcp_renew_timer.clear();
        dhcp_expiry_timer.clear();
        dhcp_retransmit_timer.clear();
        dhcp_search_timer.clear();
        dhcp_port.close();
    }
    dhcp_server_id = str();
    dhcp_lease_address = str();
    dhcp_lease_end_ms = 0;
    dhcp_lease_work_ended = false;
    dhcp_tries = 0;
    dhcp_state = 0;
}

}  // namespace
}  // namespace lpcp_test
