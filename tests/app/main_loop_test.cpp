// The command line and single passes of the application's loop, with real
// sockets on loopback standing in for device daemons.
#include "app/main_loop.h"

#include <poll.h>

#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "foundation/timeout.h"

namespace {

using test_support::connect_to;
using test_support::free_port;
using test_support::log_lines_with;

// ---- command line ---------------------------------------------------------------

TEST(MainLoopOptions, ArgumentsAreReadLeftToRight) {
    struct row {
        std::vector<const char*> arguments;  // without the program name
        bool ok;
        const char* html_dir;
        int port;
    } rows[] = {
        {{}, true, "html/", 1298},
        {{"--html-dir", "/mnt/html/"}, true, "/mnt/html/", 1298},
        {{"--html-dir", "pages"}, true, "pages", 1298},  // taken as it stands, no slash added
        {{"--server-port", "4000"}, true, "html/", 4000},
        {{"--server-port", "none"}, true, "html/", 0},
        {{"--server-port", "-3"}, true, "html/", -3},
        {{"--server-port", "1", "--server-port", "2"}, true, "html/", 2},
        {{"--html-dir", "a", "--server-port", "7", "--html-dir", "b"}, true, "b", 7},
        {{"--html-dir"}, false, "", 0},
        {{"--server-port"}, false, "", 0},
        {{"--html-dir", "a", "--server-port"}, false, "", 0},
        {{"--HTML-DIR", "a"}, false, "", 0},  // options are case-sensitive
        {{"--html-dir=a"}, false, "", 0},
        {{"stray"}, false, "", 0},
    };
    for (const row& r : rows) {
        std::vector<const char*> argv{"vant710"};
        argv.insert(argv.end(), r.arguments.begin(), r.arguments.end());
        std::string shown;
        for (const char* a : r.arguments) shown += std::string(a) + " ";
        app_options options;
        EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), options), r.ok) << shown;
        if (!r.ok) continue;
        EXPECT_EQ(std::string(options.html_dir.data(), static_cast<size_t>(options.html_dir.length())), r.html_dir)
            << shown;
        EXPECT_EQ(options.port, r.port) << shown;
    }
}

TEST(MainLoopOptions, TheLpcpPortListensOnLoopbackUnlessAnAddressIsGiven) {
    struct row {
        std::vector<const char*> arguments;
        bool ok;
        const char* address;
        bool help;
    } rows[] = {
        {{}, true, "127.0.0.1", false},
        {{"--server-address", "10.0.0.5"}, true, "10.0.0.5", false},
        {{"--server-address", "0.0.0.0", "--server-port", "7"}, true, "0.0.0.0", false},
        {{"--help"}, true, "127.0.0.1", true},
        {{"--server-address"}, false, "", false},
    };
    for (const row& r : rows) {
        std::vector<const char*> argv{"vant710"};
        argv.insert(argv.end(), r.arguments.begin(), r.arguments.end());
        app_options options;
        ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), options), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(std::string(options.address.data(), static_cast<size_t>(options.address.length())), r.address);
        EXPECT_EQ(options.help, r.help);
    }
    const std::string usage = app_usage_text;
    EXPECT_NE(usage.find("--server-address"), std::string::npos);
    EXPECT_NE(usage.find("no authentication"), std::string::npos);

    // An address that is not a dotted IPv4 address opens no port.
    log_buffer_clear();
    set_log_level(0);
    const char* const by_name[] = {"vant710", "--server-address", "localhost", "--server-port", "0"};
    EXPECT_EQ(app_main(5, by_name), 1);
    EXPECT_EQ(log_lines_with("FATAL: Could not open TCP port 0 on localhost"), 1);
}

TEST(MainLoopOptions, AUsageErrorLogsTheOffendingArgumentAndTheUsage) {
    log_buffer_clear();
    set_log_level(0);  // the usage lines are logged at the most important level
    const char* argv[] = {"vant710", "--html-dir", "x", "--bogus", "1"};
    app_options options;
    EXPECT_FALSE(parse_options(5, argv, options));
    EXPECT_EQ(log_lines_with("Error parsing --bogus"), 1);
    EXPECT_EQ(log_lines_with("Usage:"), 1);
    EXPECT_EQ(log_lines_with("--html-dir <dir>: html server root directory"), 1);
    EXPECT_EQ(log_lines_with("--server-port <n>: LPCP server port (default: 1298)"), 1);

    const char* const wrong[] = {"vant710", "--bogus"};
    EXPECT_EQ(app_main(2, wrong), 1);
}

// ---- passes of the loop -----------------------------------------------------------

// The loop on a listener of its own; every pass is bounded by a guard timer
// so that a pass that finds nothing to read cannot block the test.
class MainLoop : public ::testing::Test {
protected:
    void SetUp() override {
        log_buffer_clear();
        ASSERT_TRUE(lpcp_listener.set_port(free_port()));
    }

    void TearDown() override {
        destroy_all_phones();
        for (int fd : daemons)
            if (fd >= 0) close(fd);
        lpcp_listener = tcp();
        set_log_level(0);
    }

    static int listener_port() {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(lpcp_listener.descriptor(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    // One pass, with a guard timer that ends a wait which finds no input.
    // True when the guard had to fire.
    bool pass(int guard_ms = 2000) {
        struct guard_state {
            bool fired = false;
        } state;
        timeout guard;
        current_phone = list_phonep::iterator();
        guard.callback(guard_ms, [](void* s, void*) { static_cast<guard_state*>(s)->fired = true; }, &state, nullptr);
        main_loop_pass();
        return state.fired;
    }

    // A daemon connects and the loop accepts it into a phone, which sends its
    // tunnel requests.
    int connect_daemon() {
        const int fd = connect_to(listener_port());
        EXPECT_GE(fd, 0);
        daemons.push_back(fd);
        const size_t before = phones.size();
        EXPECT_FALSE(pass());
        EXPECT_EQ(phones.size(), before + 1);
        const std::string opening = read_from(fd);
        EXPECT_EQ(opening.find("TUNNEL UDP SETUP LPCP/1.1\r\nName: UPNP\r\n"), 0u);
        EXPECT_NE(opening.find("TUNNEL UDP SETUP LPCP/1.1\r\nName: NTP\r\n"), std::string::npos);
        set_log_level(9);  // the new phone applied its default level
        return fd;
    }

    // What the application wrote to a daemon so far (waits briefly for the
    // first bytes).
    static std::string read_from(int fd, int wait_ms = 1000) {
        std::string out;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, out.empty() ? wait_ms : 0) > 0) {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    static void send_to(int fd, const std::string& bytes) {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Waits until the phone's connection (every phone's when none is named)
    // has input or the end of its stream, so that one pass sees them all.
    static void wait_until_readable(phone* only = nullptr) {
        for (phone* p : phones) {
            if (only && p != only) continue;
            pollfd fd{p->connection.descriptor(), POLLIN, 0};
            ASSERT_EQ(poll(&fd, 1, 2000), 1);
        }
    }

    static std::string unknown_setting(const std::string& name, int cseq) {
        return "SETTINGS PARM LPCP/1.1\r\nName: " + name + "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
    }

    // Position of the first log line that contains `part`; -1 when none.
    static int log_position(const std::string& part) {
        for (int i = 0;; i++) {
            const str line = log_buffer_line(i);
            if (line.is_empty()) return -1;
            if (std::string(line.data(), static_cast<size_t>(line.length())).find(part) != std::string::npos) return i;
        }
    }

    std::vector<int> daemons;
};

TEST_F(MainLoop, AcceptedDaemonGetsAPhoneUntilItsStreamEnds) {
    const int a = connect_daemon();
    phone* const first = phones.front();
    const int b = connect_daemon();
    ASSERT_EQ(phones.size(), 2);
    EXPECT_EQ(phones.back(), first) << "the newest phone is first";

    send_to(a, unknown_setting("still_here", 4));
    close(b);
    daemons[1] = -1;
    wait_until_readable();
    // The scan meets the closed stream first (newest first) and ends there:
    // the older phone's input waits for the next pass.
    EXPECT_FALSE(pass());
    ASSERT_EQ(phones.size(), 1);
    EXPECT_EQ(phones.front(), first);
    EXPECT_EQ(read_from(a, 0), "");
    EXPECT_FALSE(pass());
    EXPECT_EQ(read_from(a), "LPCP/1.1 200 Ok\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(current_phone, list_phonep::iterator()) << "no phone is current after a complete scan";
}

TEST_F(MainLoop, PhonesWithInputInTheSamePassAreReadNewestFirst) {
    const int older = connect_daemon();
    const int newer = connect_daemon();
    send_to(older, unknown_setting("from_older", 1));
    send_to(newer, unknown_setting("from_newer", 1));
    wait_until_readable();
    EXPECT_FALSE(pass());
    const int from_newer = log_position("from_newer");
    const int from_older = log_position("from_older");
    ASSERT_GE(from_newer, 0);
    ASSERT_GE(from_older, 0);
    EXPECT_LT(from_newer, from_older);
}

TEST_F(MainLoop, DueTimersRunOnePerPassBeforeAnyInputInTheirPhone) {
    const int d = connect_daemon();
    struct record {
        int runs = 0;
        phone* current = nullptr;
    } seen;
    auto note = [](void* r, void*) {
        record& rec = *static_cast<record*>(r);
        rec.runs++;
        rec.current = current_phone == list_phonep::iterator() ? nullptr : *current_phone;
    };
    // Armed while the phone is current: the timers bring it back.
    current_phone = phones.begin();
    timeout first, second;
    first.callback(0, note, &seen, nullptr);
    second.callback(0, note, &seen, nullptr);
    current_phone = list_phonep::iterator();

    send_to(d, unknown_setting("waiting", 9));
    wait_until_readable();
    usleep(2000);  // both timers are overdue now

    main_loop_pass();  // no wait at all: the first timer runs, the input waits
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.current, phones.front());
    EXPECT_EQ(read_from(d, 0), "");
    main_loop_pass();
    EXPECT_EQ(seen.runs, 2);
    EXPECT_EQ(read_from(d, 0), "");
    EXPECT_FALSE(pass());  // no timer due: the input is read
    EXPECT_EQ(seen.runs, 2);
    EXPECT_EQ(read_from(d), "LPCP/1.1 200 Ok\r\nCSeq: 9\r\n\r\n");
}

TEST_F(MainLoop, AConnectionClosedByItsPhoneIsDestroyed) {
    const int keeps = connect_daemon();
    const int d = connect_daemon();
    // A malformed message makes the reader close the connection: the phone
    // goes in the same pass.
    send_to(d, "KEYS DOWN LPCP/1.1\r\nContent-Length: x\r\n\r\n");
    wait_until_readable(phones.front());
    EXPECT_FALSE(pass());
    EXPECT_EQ(phones.size(), 1);
    char byte;
    EXPECT_EQ(recv(d, &byte, 1, 0), 0) << "the daemon sees the end of the stream";

    // Closed outside the reader (as a timer's failed write would): gone
    // before the next wait, which then finds nothing to read.
    phones.front()->connection.close();
    EXPECT_TRUE(pass(20));
    EXPECT_TRUE(phones.empty());
    EXPECT_EQ(recv(keeps, &byte, 1, 0), 0);
}

TEST_F(MainLoop, WithoutAListenerTimersStillRun) {
    lpcp_listener = tcp();
    EXPECT_TRUE(pass(20));  // nothing to wait for but the timer
    EXPECT_TRUE(phones.empty());
}

}  // namespace
