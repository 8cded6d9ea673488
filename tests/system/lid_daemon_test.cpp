// The device daemon as a whole: the real lid on a simulated board, with a
// fake application listening on its LPCP port, or with the real phone
// application behind a recording relay. Each test starts lid once (its
// start-up takes several seconds) and runs a group of checks on it.
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "board/board.h"
#include "gtest/gtest.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// The start-up sleeps (start screen, application start, connection) take
// about 8 seconds; the bound leaves room for a loaded machine.
constexpr auto start_up = 60s;

// Every message of the daemon carries a CSeq from one counter that is never
// reset; replies carry the request's.
void expect_rising_cseq(const std::vector<lpcp_message>& messages) {
    long last = 0;
    for (const lpcp_message& m : messages) {
        if (m.is_reply()) continue;
        const long cseq = std::strtol(m.header("CSeq").c_str(), nullptr, 10);
        EXPECT_GT(cseq, last) << m.text();
        last = cseq;
    }
}

// The registration that opens every connection: SETTINGS INFO, one SETTINGS
// PARM per setting, SETTINGS END.
void expect_registration(lpcp_peer& application) {
    const auto registration = application.until(is_request("SETTINGS END"), 20s);
    ASSERT_FALSE(registration.empty()) << "no registration";
    EXPECT_TRUE(registration.front().is_request("SETTINGS INFO")) << registration.front().text();
    EXPECT_EQ(registration.front().header("Build"), "3445");
    std::set<std::string> names;
    for (size_t i = 1; i + 1 < registration.size(); i++) {
        EXPECT_TRUE(registration[i].is_request("SETTINGS PARM")) << registration[i].text();
        EXPECT_TRUE(names.insert(registration[i].header("Name")).second) << "twice: " << registration[i].text();
    }
    EXPECT_TRUE(names.count("mac")) << "the hardware address is registered";
}

// A key pressed on the board reaches the application as KEYS DOWN and KEYS
// UP with the key's name and a time stamp.
void expect_key(lid_process& lid, lpcp_peer& application, const std::string& board_key, const std::string& name) {
    ASSERT_EQ(lid.control("key " + board_key), "ok");
    const auto down = application.until(is_request("KEYS DOWN"));
    ASSERT_FALSE(down.empty()) << "no KEYS DOWN for " << board_key;
    EXPECT_EQ(down.back().header("Key"), name);
    EXPECT_EQ(down.back().header("Time").size(), 16u) << down.back().text();
    const auto up = application.until(is_request("KEYS UP"));
    ASSERT_FALSE(up.empty()) << "no KEYS UP for " << board_key;
    EXPECT_EQ(up.back().header("Key"), name);
}

// lid with the given arguments; its exit status and what it wrote on
// standard error, or status -1 when it does not end within the time.
std::pair<int, std::string> run_lid(const std::vector<std::string>& arguments) {
    lid_process scratch;
    const std::string err_path = scratch.board() + "/stderr";
    const test_support::child_environment child_env({{"LID_BOARD", scratch.board()}});
    std::vector<const char*> argv{LID_PATH};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0) _exit(127);
        dup2(err, STDERR_FILENO);
        execve(LID_PATH, const_cast<char* const*>(argv.data()), child_env.get());
        _exit(127);
    }
    int status = 0;
    const auto deadline = clock_type::now() + 10s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (clock_type::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return {-1, scratch.read("stderr")};
        }
        std::this_thread::sleep_for(10ms);
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, scratch.read("stderr")};
}

TEST(LidCommandLine, BadArgumentsPrintTheUsageTextAndEnd) {
    const std::string usage =
        "usage: lid\n"
        "--device d: set audio device name (default is /dev/audio)\n"
        "--host <host>: work as client (use this option for every possible host)\n"
        "--keyboard d: set keyboard device name (default is /dev/kbd)\n"
        "--display d: set display device name (default is /dev/druxdisp)\n"
        "--port n: use socket n for communication (default is 1298)\n"
        "--board dir: the simulated board's state directory (default is $LID_BOARD, else board-state)\n";
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "0"}, {"--port"}, {"--device", ""}, {"--verbose", "1"}, {"--keyboard", "/dev/k", "extra"}};
    for (const auto& arguments : cases) {
        const auto [status, err] = run_lid(arguments);
        EXPECT_EQ(status, 1) << arguments[0];
        EXPECT_EQ(err, usage) << arguments[0];
    }
}

class LidOnBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(application.listening());
        // The started program ends at once: the test plays the application.
        ASSERT_TRUE(lid.start("/bin/true", application.port));
        connection = application.accept(start_up);
        ASSERT_TRUE(connection) << "lid did not connect\n" << lid.read("stderr");
        expect_registration(*connection);
    }

    void TearDown() override { EXPECT_EQ(lid.sanitizer_reports(), ""); }

    fake_application application;
    lid_process lid;
    std::unique_ptr<lpcp_peer> connection;
};

TEST_F(LidOnBoard, KeysHookLinkCommandsAndReconnection) {
    expect_key(lid, *connection, "5", "5");
    expect_key(lid, *connection, "ENTER", "ENTER");
    expect_key(lid, *connection, "F1", "F1");

    ASSERT_EQ(lid.control("hook off"), "ok");
    EXPECT_FALSE(connection->until(is_request("KEYS OFFHOOK")).empty());
    ASSERT_EQ(lid.control("hook on"), "ok");
    EXPECT_FALSE(connection->until(is_request("KEYS ONHOOK")).empty());

    // The switch is polled every 4 s: a link that is down is reported at
    // every poll, a link that comes up once.
    ASSERT_EQ(lid.control("link down"), "ok");
    EXPECT_FALSE(connection->until(is_request("ETHERNET OFF"), 15s).empty());
    EXPECT_FALSE(connection->until(is_request("ETHERNET OFF"), 15s).empty()) << "reported again while down";
    ASSERT_EQ(lid.control("link up"), "ok");
    EXPECT_FALSE(connection->until(is_request("ETHERNET ON"), 15s).empty());

    // An unknown command is answered, with the request's CSeq.
    ASSERT_TRUE(connection->send("FOO BAR LPCP/1.1\r\nCSeq: 41\r\n\r\n"));
    const auto reply = connection->until(is_reply);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().start_line, "LPCP/1.1 500 Bad Format");
    EXPECT_EQ(reply.back().header("CSeq"), "41");
    // A reply of the application is not answered; a request after it is.
    ASSERT_TRUE(connection->send("LPCP/1.1 200 Ok\r\nCSeq: 3\r\n\r\nKEYS CLICK LPCP/1.1\r\nValue: off\r\nCSeq: 42\r\n\r\n"));
    const auto click = connection->until(is_reply);
    ASSERT_FALSE(click.empty());
    EXPECT_EQ(click.back().start_line, "LPCP/1.1 200 Ok");
    EXPECT_EQ(click.back().header("CSeq"), "42");

    // The application goes away and listens again: lid connects at once and
    // registers again, and the keys reach the new connection.
    std::vector<lpcp_message> all = connection->seen;
    connection.reset();
    connection = application.accept(15s);
    ASSERT_TRUE(connection) << "lid did not reconnect";
    expect_registration(*connection);
    expect_key(lid, *connection, "#", "#");
    all.insert(all.end(), connection->seen.begin(), connection->seen.end());
    expect_rising_cseq(all);

    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended";
}

// The application's QUIT restarts the board as the service sequence does:
// lid ends with status 75, for ./phone to start it again.
TEST_F(LidOnBoard, QuitFromTheApplicationClearsTheInterfaceAndRestartsTheBoard) {
    ASSERT_TRUE(connection->send("QUIT NOW LPCP/1.1\r\nCSeq: 5\r\n\r\n"));
    EXPECT_TRUE(connection->closed_by_peer(10s));
    const auto status = lid.exit_status(10s);
    ASSERT_TRUE(status) << "lid did not end";
    EXPECT_EQ(*status, board_reboot_status);
    EXPECT_NE(lid.read("display.log").find("Rebooting..."), std::string::npos);
    EXPECT_NE(lid.read("calls.log").find("quit: the system restarts the board"), std::string::npos);
    const std::string net = lid.read("net.log");
    EXPECT_NE(net.find("0.0.0.0"), std::string::npos) << net;
    EXPECT_NE(net.find("255.255.255.255"), std::string::npos) << net;
}

// The restart ends lid with status 75, and the next lid (the one ./phone
// starts) takes the board over: the first has let go of it.
TEST_F(LidOnBoard, KeypadServiceSequenceRestartsTheBoard) {
    for (const char* key : {"*", "#", "*", "7", "3", "#"}) ASSERT_EQ(lid.control(std::string("key ") + key), "ok");
    const auto status = lid.exit_status(10s);
    ASSERT_TRUE(status) << "lid did not restart the board";
    EXPECT_EQ(*status, 75);
    EXPECT_NE(lid.read("display.log").find("Rebooting..."), std::string::npos);

    connection.reset();
    ASSERT_TRUE(lid.start("/bin/true", application.port));
    connection = application.accept(start_up);
    ASSERT_TRUE(connection) << "the restarted lid did not connect\n" << lid.read("stderr");
    expect_registration(*connection);
    lid.expect_running_clean();
}

// The bytes and the time of the last change of each flash partition.
std::vector<std::pair<std::string, long long>> partitions_of(lid_process& lid) {
    std::vector<std::pair<std::string, long long>> out;
    for (int n = 0; n < 6; n++) {
        const std::string name = "mtd" + std::to_string(n);
        struct stat info {};
        const long long changed = stat((lid.board() + "/" + name).c_str(), &info) == 0
                                      ? info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec
                                      : -1;
        out.emplace_back(lid.read(name), changed);
    }
    return out;
}

// The erase lines of a log.
size_t erase_lines(const std::string& log) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find("erase", at)) != std::string::npos; at++) n++;
    return n;
}

// A second lid on the board directory of a running one (a second ./phone
// in the same folder) ends at once with status 73, naming the first: it
// touches no partition, writes no log line and leaves the first's control
// socket and connection as they were.
TEST_F(LidOnBoard, ASecondDaemonOnTheBoardEndsNamingTheFirst) {
    const auto partitions = partitions_of(lid);
    const size_t erased = erase_lines(lid.read("calls.log"));
    fake_application second_application;
    ASSERT_TRUE(second_application.listening());
    const auto [status, err] =
        run_lid({"--board", lid.board(), "--port", std::to_string(second_application.port)});
    EXPECT_EQ(status, board_held_status) << err;
    EXPECT_NE(err.find("held by process " + std::to_string(lid.process())), std::string::npos) << err;
    EXPECT_FALSE(second_application.accept(0ms)) << "the second lid connected";
    EXPECT_TRUE(partitions == partitions_of(lid)) << "a flash partition changed";
    EXPECT_EQ(erase_lines(lid.read("calls.log")), erased) << lid.read("calls.log");
    EXPECT_EQ(erase_lines(err), 0u) << err;

    expect_key(lid, *connection, "5", "5");
    lid.expect_running_clean();
}

// A tunnel PDU cut off by the lost connection does not take the next
// connection's requests as its rest: they are executed, and nothing of them
// reaches the tunnel's peer.
TEST_F(LidOnBoard, AMessageCutOffByALostConnectionIsNotCompletedByTheNext) {
    int server_port = 0;
    const int server = listen_loopback(server_port);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(connection->send("TUNNEL TCP RSETUP LPCP/1.1\r\nName: WC1\r\nRemote: 127.0.0.1:" +
                                 std::to_string(server_port) + "\r\nCSeq: 5\r\n\r\n"));
    EXPECT_EQ(status_of_reply(*connection, 5), "LPCP/1.1 200 Ok");
    const int peer = accept_within(server, 10s);
    close(server);
    ASSERT_GE(peer, 0);

    // 200 bytes announced, 7 sent, then the connection ends.
    ASSERT_TRUE(connection->send("TUNNEL TCP PDU LPCP/1.1\r\nName: WC1\r\nCSeq: 6\r\nContent-Length: 200\r\n\r\npartial"));
    connection.reset();
    connection = application.accept(15s);
    ASSERT_TRUE(connection) << "lid did not reconnect";
    expect_registration(*connection);

    std::string requests;
    for (int cseq = 42; cseq < 47; cseq++)
        requests += "KEYS CLICK LPCP/1.1\r\nValue: off\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
    ASSERT_GT(requests.size(), 200u) << "enough to complete the cut message";
    ASSERT_TRUE(connection->send(requests));
    for (int cseq = 42; cseq < 47; cseq++) EXPECT_EQ(status_of_reply(*connection, cseq), "LPCP/1.1 200 Ok") << cseq;

    pollfd p{peer, POLLIN, 0};
    char byte;
    const bool readable = poll(&p, 1, 300) == 1;
    EXPECT_FALSE(readable && recv(peer, &byte, 1, MSG_DONTWAIT) > 0) << "bytes reached the tunnel's peer";
    close(peer);
    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended";
}

// The application goes away and its port refuses: lid tries again at a
// modest pace instead of spinning through connects, goes on serving the
// board meanwhile, and connects once the port listens again.
TEST(LidReconnection, ARefusingApplicationPortIsRetriedAtAPaceUntilItListens) {
    int port = 0;
    int listener = listen_loopback(port);
    ASSERT_GE(listener, 0);
    lid_process lid;
    ASSERT_TRUE(lid.start("/bin/true", port));
    int first = accept_within(listener, start_up);
    ASSERT_GE(first, 0) << lid.read("stderr");
    {
        lpcp_peer application(first);
        expect_registration(application);
        close(listener);  // the peer closes its end when it goes
    }

    const auto before = cpu_time_of(lid.process());
    const auto window_end = clock_type::now() + 10s;
    while (clock_type::now() < window_end) {
        // The board is served all along.
        EXPECT_EQ(lid.control("key 5"), "ok");
        std::this_thread::sleep_for(1s);
    }
    const auto used = cpu_time_of(lid.process()) - before;
    EXPECT_LT(used, 1000ms) << "CPU time of lid over 10 s with the application's port refusing";

    listener = listen_loopback(port);
    ASSERT_GE(listener, 0);
    const int again = accept_within(listener, 15s);
    close(listener);
    ASSERT_GE(again, 0) << "lid did not connect once the port listened";
    lpcp_peer application(again);
    expect_registration(application);
    expect_key(lid, application, "7", "7");
    lid.expect_running_clean();
}

// The real phone application, started by lid through a wrapper that gives
// it a free port, behind a relay that records both directions.
TEST(LidWithVant710, RegistersAndKeysAreAnsweredAlsoAfterReconnection) {
    lid_process lid;
    const int application_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper = lid.board() + "/vant710.sh";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\nexec '" << VANT710_PATH << "' \"$@\" --server-port " << application_port << "\n";
    }
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    recording_relay relay(application_port);
    ASSERT_GT(relay.port, 0);
    ASSERT_TRUE(lid.start(wrapper, relay.port));

    // Every request of lid gets the application's "200 Ok" with its CSeq.
    auto answered = [&](const std::string& command, size_t occurrence, std::chrono::seconds within) {
        const auto deadline = clock_type::now() + within;
        while (clock_type::now() < deadline) {
            size_t seen = 0;
            std::string cseq;
            for (const lpcp_message& m : relay.from_lid())
                if (m.is_request(command) && ++seen == occurrence) cseq = m.header("CSeq");
            if (!cseq.empty())
                for (const lpcp_message& m : relay.from_application())
                    if (m.start_line == "LPCP/1.1 200 Ok" && m.header("CSeq") == cseq) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };

    EXPECT_TRUE(answered("SETTINGS END", 1, start_up)) << lid.read("stderr");
    ASSERT_EQ(lid.control("key 5"), "ok");
    EXPECT_TRUE(answered("KEYS DOWN", 1, 10s));
    EXPECT_TRUE(answered("KEYS UP", 1, 10s));

    // The connection breaks: lid connects again and registers with the same
    // application, which answers again.
    relay.cut();
    EXPECT_TRUE(answered("SETTINGS END", 2, 20s));
    EXPECT_EQ(relay.connections(), 2);
    ASSERT_EQ(lid.control("key 6"), "ok");
    EXPECT_TRUE(answered("KEYS DOWN", 2, 10s));

    // lid answers every request of the application.
    auto unanswered = [&] {
        long balance = 0;
        for (const lpcp_message& m : relay.from_application()) balance += !m.is_reply();
        for (const lpcp_message& m : relay.from_lid()) balance -= m.is_reply();
        return balance;
    };
    const auto deadline = clock_type::now() + 10s;
    while (unanswered() != 0 && clock_type::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(unanswered(), 0);

    lid.expect_running_clean();
}

}  // namespace
