// Faults seen from outside the two programs: what the daemon prints on its
// terminal, an application left running by a daemon that ended, and the
// administrator password after a power cut between its two records.
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/lid_process.h"
#include "system/private_network.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// The start-up sleeps take about 8 seconds; the bound leaves room for a
// loaded machine.
constexpr auto start_up = 60s;

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(pid);
    }
    closedir(d);
    return out;
}

// True while the process runs (a zombie has ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool accepts_connections(int port) {
    lpcp_client probe;
    return probe.connect_to(port, 0ms);
}

// lid started with a fake application, connected and registered; null
// (with a failure) otherwise.
std::unique_ptr<lpcp_peer> registered_daemon(lid_process& lid, fake_application& application) {
    if (!application.listening() || !lid.start("/bin/true", application.port)) {
        ADD_FAILURE() << "cannot start lid";
        return nullptr;
    }
    auto connection = application.accept(start_up);
    if (!connection) {
        ADD_FAILURE() << "lid did not connect\n" << lid.read("stderr");
        return nullptr;
    }
    if (connection->until(is_request("SETTINGS END"), 20s).empty()) {
        ADD_FAILURE() << "no registration";
        return nullptr;
    }
    return connection;
}

TEST(DaemonTerminal, TheSummaryShowsRequestLinesAndNoSettingValue) {
    lid_process lid;
    lid.on_terminal();
    fake_application application;
    const auto connection = registered_daemon(lid, application);
    ASSERT_TRUE(connection);

    // Bodies without a line end, each followed at once by another request:
    // a scanner of lines would join a value to the next request line.
    ASSERT_TRUE(connection->send(request("SETTINGS STORE", 1, "Name: auth_pass2\r\n", "AuthPwQj9912") +
                                 request("SETTINGS DEL", 2, "Name: auth_pass3\r\n") +
                                 request("SETTINGS STORE", 3, "Name: admin_mode_password\r\n", "Adm7731") +
                                 request("SETTINGS STORE", 4, "Name: admin_mode_password_confirm\r\n", "Adm7731") +
                                 request("KEYS CLICK", 5)));
    for (int cseq = 1; cseq <= 5; cseq++) EXPECT_NE(status_of_reply(*connection, cseq), "(no reply)") << cseq;

    std::string shown;
    const auto deadline = clock_type::now() + 10s;
    while (clock_type::now() < deadline) {
        shown = lid.terminal_text();
        if (shown.find("KEYS CLICK LPCP/1.1") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(shown.find("vant710 > lid SETTINGS STORE LPCP/1.1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("vant710 > lid SETTINGS DEL LPCP/1.1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("vant710 > lid KEYS CLICK LPCP/1.1"), std::string::npos) << shown;
    for (const char* secret : {"AuthPwQj9912", "Adm7731", "auth_pass2"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;

    // The LPCP port was held by the test, not by an application lid
    // started: lid says so.
    EXPECT_NE(lid.read("calls.log").find("lid: the LPCP port " + std::to_string(application.port) +
                                         " is held by an application this daemon did not start"),
              std::string::npos)
        << lid.read("calls.log");
    lid.stop();
    EXPECT_EQ(lid.sanitizer_reports(), "");
}

TEST(DaemonApplication, TheApplicationEndsWithTheDaemon) {
    lid_process lid;
    const int application_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper = lid.application_wrapper(application_port);
    ASSERT_FALSE(wrapper.empty());
    ASSERT_TRUE(lid.start(wrapper, application_port));

    // The application lid started listens on the port.
    pid_t application = 0;
    const auto deadline = clock_type::now() + start_up;
    while (clock_type::now() < deadline && (application == 0 || !accepts_connections(application_port))) {
        const std::vector<pid_t> children = children_of(lid.process());
        if (!children.empty()) application = children.front();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(application, 0) << lid.read("stderr");
    ASSERT_TRUE(accepts_connections(application_port));

    // Only lid is told to end; the application must follow on its own.
    ASSERT_EQ(kill(lid.process(), SIGTERM), 0);
    const auto gone_by = clock_type::now() + 10s;
    while (clock_type::now() < gone_by && running(application)) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(running(application)) << "the application outlived lid";
    EXPECT_FALSE(accepts_connections(application_port)) << "the LPCP port is still held";
    EXPECT_EQ(lid.exit_status(10s), std::optional<int>(-1));
}

// The settings log of a phone whose power was cut between the two records of
// a new administrator password; the application must keep that password
// and write its confirmation, never the default.
class AdministratorPasswordAfterACut : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(AdministratorPasswordAfterACut, TheStoredPasswordStandsAndIsConfirmed) {
    // The phone starts on its default SIP port, 5060 of every address: in
    // a network of its own it takes it from no test beside it.
    const std::string why = private_network::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    private_network network("cut");
    ASSERT_TRUE(network.entered()) << network.error();
    lid_process lid;
    lid.run_in_namespace(network.name());
    ASSERT_TRUE(test_support::write_boot_environment(lid.board(), {"ethaddr=02:5A:C3:12:34:57"}));
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), GetParam()));
    const int application_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper = lid.application_wrapper(application_port);
    ASSERT_FALSE(wrapper.empty());
    recording_relay relay(application_port);
    ASSERT_GT(relay.port, 0);
    ASSERT_TRUE(lid.start(wrapper, relay.port));

    bool confirmed = false;
    const auto deadline = clock_type::now() + start_up;
    while (!confirmed && clock_type::now() < deadline) {
        for (const lpcp_message& m : relay.from_application())
            if (m.is_request("SETTINGS STORE") && m.header("Name") == "admin_mode_password_confirm")
                confirmed = m.body == "Qx81pw";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(confirmed) << "the confirmation was not written";
    // Give the application time to do anything more it would do at start.
    std::this_thread::sleep_for(1s);
    for (const lpcp_message& m : relay.from_application()) {
        if (!m.is_request("SETTINGS STORE")) continue;
        if (m.header("Name") == "admin_mode_password" || m.header("Name") == "admin_mode_password_confirm") {
            EXPECT_EQ(m.body, "Qx81pw") << m.text();
        }
    }
    lid.stop();
    EXPECT_EQ(lid.sanitizer_reports(), "");
    // The settings partition ends with the password and its confirmation.
    std::map<std::string, std::string> last;
    for (const std::string& text : test_support::settings_log_texts(lid.read("mtd4"))) {
        const size_t colon = text.find(':');
        last[text.substr(0, colon)] = text;
    }
    EXPECT_EQ(last["admin_mode_password"], "admin_mode_password:RW:Qx81pw");
    EXPECT_EQ(last["admin_mode_password_confirm"], "admin_mode_password_confirm:RW:Qx81pw");
}

INSTANTIATE_TEST_SUITE_P(
    Logs, AdministratorPasswordAfterACut,
    ::testing::Values(
        // The password written, the cut before its confirmation.
        std::vector<std::string>{"admin_mode_password:RW:Qx81pw"},
        // The same after an earlier change: the old confirmation remains.
        std::vector<std::string>{"admin_mode_password:RW:Old55", "admin_mode_password_confirm:RW:Old55",
                                 "admin_mode_password:RW:Qx81pw"}));

TEST(DaemonBacklog, AFloodOfDatagramsNeverHoldsBackKeys) {
    lid_process lid;
    fake_application application;
    const auto connection = registered_daemon(lid, application);
    ASSERT_TRUE(connection);
    const int flood_port = free_port();
    ASSERT_GT(flood_port, 0);
    ASSERT_TRUE(connection->send(
        request("TUNNEL UDP SETUP", 1, "Name: FLOOD\r\nPort: " + std::to_string(flood_port) + "\r\n")));
    ASSERT_EQ(status_of_reply(*connection, 1), "LPCP/1.1 200 Ok");

    // The application stops reading; 3 MB of datagrams arrive for it, then
    // a key press.
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(flood_port));
    const std::string datagram(1000, 'g');
    constexpr int flood = 3000;
    for (int n = 0; n < flood; n++) {
        sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // lid reads every one of them (the kernel's buffer would drop them
        // otherwise, and this test is about lid's own bound).
        if (n % 50 == 49) std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(lid.control("key 5"), "ok");

    // Reading again: the key arrives, behind at most the bound's worth of
    // datagrams, and lid has said how many it dropped.
    const auto received = connection->until(is_request("KEYS UP"), 20s);
    ASSERT_FALSE(received.empty()) << "no key";
    int datagrams = 0;
    bool key_down = false;
    for (const lpcp_message& m : received) {
        if (m.is_request("TUNNEL UDP PDU")) datagrams++;
        key_down = key_down || m.is_request("KEYS DOWN");
    }
    EXPECT_TRUE(key_down);
    EXPECT_LT(datagrams, 300) << "of " << flood;
    EXPECT_NE(lid.read("calls.log").find("datagrams for it dropped"), std::string::npos) << lid.read("calls.log");

    // Caught up, datagrams pass again.
    const std::string after("after the flood");
    sendto(sender, after.data(), after.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(sender);
    const auto rest = connection->until(
        [&](const lpcp_message& m) { return m.is_request("TUNNEL UDP PDU") && m.body == after; }, 10s);
    EXPECT_FALSE(rest.empty()) << "the datagram after the flood did not pass";
    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
    lid.stop();
    EXPECT_EQ(lid.sanitizer_reports(), "");
}

}  // namespace
