// The daemon's tunnels on real sockets: a fake application (the test, on
// lid's LPCP port) sets up a web listener on the port of the http_port
// setting in the board's flash, which curl connects to, an outgoing
// connection to a loopback server and one that is refused; and the real
// phone application sets up its SYSLOG and NTP tunnels and exchanges
// datagrams with a loopback time server named in the board's flash. Each test starts lid once (its
// start-up takes several seconds) and runs a group of checks on it.
//
// In a network namespace of their own, lid and the real application serve a
// third host while two others hold web connections that never read.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "support/loopback.h"
#include "system/curl_client.h"
#include "system/display_requests.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// The start-up sleeps (start screen, application start, connection) take
// about 8 seconds; the bound leaves room for a loaded machine.
constexpr auto start_up = 60s;

std::string request(const std::string& line, const std::string& headers, const std::string& body = "") {
    std::string out = line + " LPCP/1.1\r\n" + headers;
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

// The reply with that CSeq, or an empty message when none comes in time.
lpcp_message reply_to(lpcp_peer& application, const std::string& cseq) {
    const auto messages =
        application.until([&](const lpcp_message& m) { return m.is_reply() && m.header("CSeq") == cseq; });
    return messages.empty() ? lpcp_message{} : messages.back();
}

// The next daemon message of that request line and tunnel name.
lpcp_message next_tunnel_message(lpcp_peer& application, const std::string& line, const std::string& name) {
    const auto messages = application.until(
        [&](const lpcp_message& m) { return m.is_request(line) && m.header("Name") == name; }, 15s);
    return messages.empty() ? lpcp_message{} : messages.back();
}

// Bytes from a socket of the test until `enough` holds, the peer closes or
// the time runs out.
std::string receive_until(int fd, const std::function<bool(const std::string&)>& enough) {
    std::string out;
    const auto deadline = clock_type::now() + 10s;
    while (!enough(out) && clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Closes a socket of the test however the test ends.
struct socket_guard {
    int fd;
    ~socket_guard() {
        if (fd >= 0) close(fd);
    }
};

int peer_port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : -1;
}

// curl as a person would run it, in a thread of its own: what it printed
// and its exit status.
class curl_run {
public:
    explicit curl_run(const std::string& url) {
        worker = std::thread([this, url] {
            const std::string command = "curl --silent --show-error --max-time 20 --noproxy '*' '" + url + "' 2>&1";
            FILE* pipe = popen(command.c_str(), "r");
            if (!pipe) return;
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
            status = pclose(pipe);
        });
    }
    ~curl_run() { finish(); }
    void finish() {
        if (worker.joinable()) worker.join();
    }

    std::string output;
    int status = -1;

private:
    std::thread worker;
};

bool have_curl() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

// lid whose flash names an unprivileged web port; the test plays the
// application, whose web server takes its port from that setting.
class LidTunnelsOnBoard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(application.listening());
        const int port = free_port();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(test_support::write_settings_log(lid.board(), {"http_port:RW:" + std::to_string(port)}));
        // The started program ends at once: the test plays the application.
        ASSERT_TRUE(lid.start("/bin/true", application.port));
        connection = application.accept(start_up);
        ASSERT_TRUE(connection) << "lid did not connect\n" << lid.read("stderr");
        const auto registration = connection->until(is_request("SETTINGS END"), 20s);
        ASSERT_FALSE(registration.empty()) << "no registration";
        for (const lpcp_message& m : registration)
            if (m.is_request("SETTINGS PARM") && m.header("Name") == "http_port") http_port = m.body;
        ASSERT_EQ(http_port, std::to_string(port)) << "http_port from the flash";
    }

    void TearDown() override { EXPECT_EQ(lid.sanitizer_reports(), ""); }

    fake_application application;
    lid_process lid;
    std::unique_ptr<lpcp_peer> connection;
    std::string http_port;
};

TEST_F(LidTunnelsOnBoard, WebListenerOutgoingConnectionsAndRefusal) {
    // ---- the web server's listener, on the port of its http_port setting ----
    ASSERT_TRUE(connection->send(request("TUNNEL TCP SETUP", "Name: HTTP\r\nPort: " + http_port + "\r\nCSeq: 1\r\n")));
    EXPECT_EQ(reply_to(*connection, "1").start_line, "LPCP/1.1 200 Ok");
    ASSERT_TRUE(connection->send(request("TUNNEL TCP SETUP", "Name: http\r\nPort: 1\r\nCSeq: 2\r\n")));
    EXPECT_EQ(reply_to(*connection, "2").start_line, "LPCP/1.1 500 Already Setup");

    if (!have_curl()) {
        ADD_FAILURE() << "curl is not installed (Debian package curl)";
    } else {
        curl_run curl("http://127.0.0.1:" + http_port + "/index.htm");
        const auto accepted = connection->until(is_request("TUNNEL TCP ACCEPT"), 15s);
        ASSERT_FALSE(accepted.empty()) << "no accept for curl";
        const std::string name = accepted.back().header("Name");
        EXPECT_EQ(name.compare(0, 5, "HTTP "), 0) << name;
        EXPECT_EQ(accepted.back().header("Remote").compare(0, 10, "127.0.0.1:"), 0) << accepted.back().text();

        // The request may come in more than one piece.
        std::string http_request;
        while (http_request.find("\r\n\r\n") == std::string::npos) {
            const lpcp_message pdu = next_tunnel_message(*connection, "TUNNEL TCP PDU", name);
            ASSERT_TRUE(pdu.is_request("TUNNEL TCP PDU")) << "request so far: " << http_request;
            EXPECT_EQ(pdu.header("Time").size(), 16u) << pdu.text();
            http_request += pdu.body;
        }
        EXPECT_EQ(http_request.compare(0, 25, "GET /index.htm HTTP/1.1\r\n"), 0) << http_request;

        // Without a length the page ends where the application closes the
        // tunnel: curl waits for lid to send the queue and close.
        const std::string page = "<html>the phone's page</html>";
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + page;
        ASSERT_TRUE(connection->send(request("TUNNEL TCP PDU", "Name: " + name + "\r\nCSeq: 3\r\n", response)));
        EXPECT_EQ(reply_to(*connection, "3").start_line, "LPCP/1.1 200 Ok");
        ASSERT_TRUE(connection->send(request("TUNNEL TCP CLOSE", "Name: " + name + "\r\nCSeq: 4\r\n")));
        EXPECT_EQ(reply_to(*connection, "4").start_line, "LPCP/1.1 200 Ok");
        curl.finish();
        EXPECT_EQ(curl.status, 0) << curl.output;
        EXPECT_EQ(curl.output, page);
    }

    // ---- an outgoing connection to a loopback server ----
    int server_port = 0;
    const socket_guard server{listen_loopback(server_port)};
    ASSERT_GE(server.fd, 0);
    ASSERT_TRUE(connection->send(request(
        "TUNNEL TCP RSETUP", "Name: WC1\r\nRemote: 127.0.0.1:" + std::to_string(server_port) + "\r\nCSeq: 5\r\n")));
    const lpcp_message setup = reply_to(*connection, "5");
    EXPECT_EQ(setup.start_line, "LPCP/1.1 200 Ok");
    socket_guard peer{accept_within(server.fd, 10s)};
    ASSERT_GE(peer.fd, 0);
    EXPECT_EQ(setup.header("Local-Port"), std::to_string(peer_port_of(peer.fd)));

    ASSERT_TRUE(connection->send(request("TUNNEL TCP PDU", "Name: WC1\r\nCSeq: 6\r\n", "ping")));
    EXPECT_EQ(reply_to(*connection, "6").start_line, "LPCP/1.1 200 Ok");
    EXPECT_EQ(receive_until(peer.fd, [](const std::string& s) { return s.size() >= 4; }), "ping");
    ASSERT_EQ(send(peer.fd, "pong", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(next_tunnel_message(*connection, "TUNNEL TCP PDU", "WC1").body, "pong");
    close(peer.fd);
    peer.fd = -1;
    EXPECT_TRUE(next_tunnel_message(*connection, "TUNNEL TCP CLOSE", "WC1").is_request("TUNNEL TCP CLOSE"));

    // ---- a connection nobody takes ----
    const int closed_port = free_port();
    ASSERT_TRUE(connection->send(request(
        "TUNNEL TCP SETUP", "Name: WC2\r\nRemote: 127.0.0.1:" + std::to_string(closed_port) + "\r\nCSeq: 7\r\n")));
    EXPECT_EQ(reply_to(*connection, "7").start_line, "LPCP/1.1 200 Ok");
    const lpcp_message refused = next_tunnel_message(*connection, "TUNNEL TCP CONN_REFUSED", "WC2");
    ASSERT_TRUE(refused.is_request("TUNNEL TCP CONN_REFUSED"));
    EXPECT_EQ(refused.header("Remote"), "127.0.0.1:" + std::to_string(closed_port));
    EXPECT_EQ(refused.header("Content-Length"), "0");
    EXPECT_EQ(refused.header("CSeq"), "");
    ASSERT_TRUE(connection->send(request("TUNNEL TCP PDU", "Name: WC2\r\nCSeq: 8\r\n", "late")));
    EXPECT_EQ(reply_to(*connection, "8").start_line, "LPCP/1.1 500 Bad Message") << "the tunnel is gone";

    EXPECT_FALSE(lid.exit_status(0ms)) << "lid ended\n" << lid.read("stderr");
}

// ---- the real phone application ----

// The local ports of the process's bound UDP sockets.
std::vector<int> udp_ports_of(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fd_dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            char target[256];
            const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string link(target, static_cast<size_t>(n));
            if (link.compare(0, 8, "socket:[") == 0) inodes.insert(link.substr(8, link.size() - 9));
        }
        closedir(d);
    }
    std::vector<int> ports;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!inodes.count(inode)) continue;
        const int port = static_cast<int>(std::strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
        if (port > 0) ports.push_back(port);
    }
    return ports;
}

// A time server's answer to a client request: server mode, stratum 1, the
// request's transmit time as originate time and now as transmit time.
std::string time_server_answer(const std::string& client_request) {
    std::string answer(48, '\0');
    answer[0] = 0x24;  // version 4, server
    answer[1] = 1;
    if (client_request.size() >= 48) answer.replace(24, 8, client_request.substr(40, 8));
    const uint32_t seconds = static_cast<uint32_t>(time(nullptr)) + 2208988800u;
    for (int i = 0; i < 4; i++) {
        answer[32 + i] = static_cast<char>(seconds >> (24 - 8 * i));  // receive time
        answer[40 + i] = static_cast<char>(seconds >> (24 - 8 * i));  // transmit time
    }
    return answer;
}

TEST(LidTunnelsWithVant710, UdpTunnelsCarryTheApplicationsDatagrams) {
    // The time server on loopback that the application is pointed at.
    const socket_guard time_server{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    const int server = time_server.fd;
    ASSERT_GE(server, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_length = sizeof at;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&at), &at_length), 0);
    const std::string server_address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));

    lid_process lid;
    const int application_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper = lid.board() + "/vant710.sh";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\nexec '" << VANT710_PATH << "' \"$@\" --server-port " << application_port << "\n";
    }
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    // The time server is a setting in the board's flash, which lid passes
    // on to the application with its registration; SIP is on a free port of
    // its own, off the host's 5060.
    ASSERT_TRUE(test_support::write_settings_log(
        lid.board(), {"ntp_server:RW:" + server_address, "use_nw_port:RW:on",
                      "network_id_port:RW:" + std::to_string(free_sip_port())}));
    recording_relay relay(application_port);
    ASSERT_GT(relay.port, 0);
    ASSERT_TRUE(lid.start(wrapper, relay.port));

    // The application's syslog and time tunnels, each answered "200 Ok" by
    // lid.
    auto setups_answered = [&] {
        std::set<std::string> names;
        for (const lpcp_message& m : relay.from_application()) {
            if (!m.is_request("TUNNEL UDP SETUP")) continue;
            for (const lpcp_message& r : relay.from_lid())
                if (r.start_line == "LPCP/1.1 200 Ok" && r.header("CSeq") == m.header("CSeq"))
                    names.insert(m.header("Name"));
        }
        return names;
    };
    // (The SIP agent opens tunnels of its own besides.)
    const std::set<std::string> expected{"SYSLOG", "NTP"};
    const auto all_answered = [&] {
        const std::set<std::string> names = setups_answered();
        return std::includes(names.begin(), names.end(), expected.begin(), expected.end());
    };
    for (const auto deadline = clock_type::now() + start_up; !all_answered() && clock_type::now() < deadline;)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(all_answered()) << tunnel_traffic(relay) << lid.read("stderr");
    // Each is a real socket of lid's.
    EXPECT_GE(udp_ports_of(lid.process()).size(), expected.size());

    // The application's request reaches the server from lid's NTP socket.
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "no datagram from the application\n" << [&] {
        std::string lines;
        for (const lpcp_message& m : relay.from_application()) lines += m.text() + "\n";
        lines += "---- lid:\n";
        for (const lpcp_message& m : relay.from_lid()) lines += m.text() + "\n";
        return lines + lid.read("stderr");
    }();
    char buffer[2048];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    ASSERT_GT(n, 0);
    const std::string client_request(buffer, static_cast<size_t>(n));
    EXPECT_EQ(client_request.size(), 48u);
    const std::vector<int> lid_ports = udp_ports_of(lid.process());
    EXPECT_NE(std::find(lid_ports.begin(), lid_ports.end(), ntohs(from.sin_port)), lid_ports.end());

    // The answer comes back to the application with the server as Host, and
    // the application acknowledges it.
    const std::string answer = time_server_answer(client_request);
    ASSERT_EQ(sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length),
              static_cast<ssize_t>(answer.size()));
    // The first TUNNEL UDP PDU of the NTP tunnel that the application
    // answered.
    auto delivered = [&]() -> std::optional<lpcp_message> {
        for (const lpcp_message& m : relay.from_lid()) {
            if (!m.is_request("TUNNEL UDP PDU") || m.header("Name") != "NTP") continue;
            for (const lpcp_message& r : relay.from_application())
                if (r.is_reply() && r.header("CSeq") == m.header("CSeq")) return m;
        }
        return std::nullopt;
    };
    for (const auto deadline = clock_type::now() + 15s; !delivered() && clock_type::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    const auto pdu = delivered();
    ASSERT_TRUE(pdu) << "the answer did not reach the application";
    EXPECT_EQ(pdu->header("Host"), server_address);
    EXPECT_EQ(pdu->body, answer);

    lid.expect_running_clean();
}

// ---- peers that never read ----

// Whether the connection has ended (reset or closed by lid), without
// reading what waits in it.
bool connection_ended(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}

// Two hosts open their share of the web listener, each connection asks for
// page after page on a kept-alive connection and reads nothing; the web
// server answers and closes them, and lid holds the answers it cannot hand
// on. A third host is served all the same, a request sent on a connection
// after its close is not, and the held connections end.
TEST(LidTunnelsWithVant710, ClientsThatNeverReadLeaveTheWebListenerToAThirdHostAndEnd) {
    if (!have_curl()) GTEST_SKIP() << "curl is not installed (Debian package curl)";
    const std::string why = network_namespace_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    network_namespace ns("noread");
    ASSERT_TRUE(ns.ok()) << ns.error();
    // Send buffers as small as a phone's: the host's grow to megabytes and
    // would take in the answers that lid holds on the phone.
    ASSERT_TRUE(ns.run({"/bin/sh", "-c", "echo '4096 16384 65536' > /proc/sys/net/ipv4/tcp_wmem"})) << ns.error();
    lid_process lid;
    lid.run_in_namespace(ns.name());
    ASSERT_FALSE(lid.board().empty());
    // Inside the namespace the port is the test's own.
    const int http_port = 8080;
    std::vector<std::string> settings = complete_settings_records();
    settings.push_back("http_port:RW:" + std::to_string(http_port));
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), settings));
    const int application_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper =
        lid.application_wrapper(application_port, false, std::string(" --html-dir '") + PHONE_SOURCE_DIR + "/web/html/'");
    ASSERT_FALSE(wrapper.empty());
    ASSERT_TRUE(lid.start(wrapper, application_port));

    const std::string page = "http://127.0.0.1:" + std::to_string(http_port) + "/style.css";
    const auto third_host_get = [&](int seconds) {
        const namespace_guard inside(ns);
        return curl(page, {"--interface", "127.0.0.1"}, seconds * 1000);
    };
    for (const auto deadline = clock_type::now() + start_up; third_host_get(5).status_line() != "HTTP/1.1 200 Ok";) {
        ASSERT_LT(clock_type::now(), deadline) << "the web port never opened\n" << lid.read("stderr");
        std::this_thread::sleep_for(200ms);
    }

    const std::string request = "GET /style.css HTTP/1.1\r\nHost: phone\r\nConnection: Keep-Alive\r\n\r\n";
    struct held_connections {
        std::vector<int> fds;
        ~held_connections() {
            for (int fd : fds) close(fd);
        }
        int ended() const {
            int n = 0;
            for (int fd : fds) n += connection_ended(fd);
            return n;
        }
    } held;
    {
        const namespace_guard inside(ns);
        ASSERT_TRUE(inside.entered());
        for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
            for (int i = 0; i < 32; i++) {
                const int fd = test_support::connect_loopback(http_port, host, 1);
                ASSERT_GE(fd, 0) << host;
                held.fds.push_back(fd);
            }
        }
    }
    // A request on each connection, round after round: the answers fill
    // the connections' windows and lid's socket buffers, and then wait in
    // lid.
    for (int round = 0; round < 20; round++) {
        for (const int fd : held.fds)
            ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()))
                << "round " << round << ": " << strerror(errno);
        std::this_thread::sleep_for(200ms);
    }
    // The web server has answered what it could and let the connections go
    // (a second after the last answer).
    std::this_thread::sleep_for(3s);

    // A request on a connection the web server has let go is not served,
    // though lid still hands on the answers of the earlier ones: such a
    // connection holds no place, and serving it would let a host past its
    // share. Read to its end, it brings the twenty answers, no more.
    const int asked_again = held.fds.front();
    ASSERT_EQ(send(asked_again, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(1s);
    const std::string answers = receive_until(asked_again, [](const std::string&) { return false; });
    size_t answered = 0;
    for (size_t at = answers.find("HTTP/1.1 200 Ok\r\n"); at != std::string::npos;
         at = answers.find("HTTP/1.1 200 Ok\r\n", at + 1))
        answered++;
    EXPECT_EQ(answered, 20u) << "a request after the close was answered";
    EXPECT_TRUE(connection_ended(asked_again));

    const curl_reply served = third_host_get(10);
    EXPECT_EQ(served.status_line(), "HTTP/1.1 200 Ok") << "curl status " << served.exit_status;

    // lid gives a closed tunnel time to hand on its output; after it the
    // connection ends.
    EXPECT_LT(held.ended(), 64) << "every connection ended before lid's time for them";
    EXPECT_TRUE(lid.skip_clock(300000));
    for (const auto deadline = clock_type::now() + 20s; held.ended() < 64 && clock_type::now() < deadline;)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held.ended(), 64) << "connections still held";
    EXPECT_NE(lid.read("calls.log").find("still unsent"), std::string::npos) << lid.read("calls.log");
    lid.expect_running_clean();
}

}  // namespace
