// The TUNNEL command from the application's side of the LPCP connection: the
// statuses of every protocol and operation, tunnels on real loopback
// sockets, the tunnel messages, and the bounds that close a tunnel instead
// of letting it grow.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "lid/core/tunnels.h"
#include "support/loopback.h"
#include "support/timers.h"
#include "lpcp_peer.h"

namespace lpcp_test {
namespace {

using test_support::connect_loopback;
using test_support::loopback_socket;

// What arrives on a socket of the test within a bounded wait; empty when
// nothing does, "EOF" when the peer closed.
std::string receive_on(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return std::string();
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return "EOF";
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// The TCP state of a socket of the test (TCP_ESTABLISHED, TCP_CLOSE_WAIT
// after the daemon's FIN, TCP_CLOSE after its reset), -1 when unknown.
int tcp_state(int fd) {
    tcp_info info{};
    socklen_t n = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 ? info.tcpi_state : -1;
}

// Whether the daemon resets the connection within a bounded wait, so that
// the peer cannot take a cut stream for a whole one.
bool reset_by_daemon(int fd) {
    for (int waited = 0; waited < 5000; waited += 10) {
        if (tcp_state(fd) == TCP_CLOSE) return true;
        poll(nullptr, 0, 10);
    }
    return false;
}

using test_support::free_port;
using test_support::run_due_timers;

const std::string ok = "LPCP/1.1 200 Ok";
const std::string not_found = "LPCP/1.1 404 Not found";
const std::string bad_message = "LPCP/1.1 500 Bad Message";
const std::string already_setup = "LPCP/1.1 500 Already Setup";
const std::string not_implemented = "LPCP/1.1 503 Not implemented";

class Tunnels : public LpcpPeer {
protected:
    void TearDown() override {
        udp_ports.clear();
        tcp_ports.clear();
        tcp_sockets.clear();
        for (int fd : test_sockets) close(fd);
        clock_run();
        LpcpPeer::TearDown();
    }

    int keep(int fd) {
        if (fd >= 0) test_sockets.push_back(fd);
        return fd;
    }

    // One TUNNEL request as the application writes it; the daemon's output
    // (the reply and any message it queued meanwhile).
    std::string tunnel(const std::string& words, const std::string& headers, const std::string& body = "") {
        std::string request = "TUNNEL " + words + " LPCP/1.1\r\nCSeq: 7\r\n" + headers;
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        receive(request + "\r\n" + body);
        return output();
    }

    // The status line of the reply.
    std::string status(const std::string& words, const std::string& headers, const std::string& body = "") {
        const std::string out = tunnel(words, headers, body);
        return out.substr(0, out.find("\r\n"));
    }

    // One pass of the main loop's tunnel service; false when nothing was
    // ready within the wait.
    static bool serve(int wait_ms = 5000) {
        fd_set read_set, write_set;
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        int highest = -1;
        tunnels_prepare_select(read_set, write_set, highest);
        timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
        if (select(highest + 1, &read_set, &write_set, nullptr, &wait) <= 0) return false;
        tunnels_after_select(read_set, write_set);
        return true;
    }

    // Entries without a connection take every place the daemon has left
    // for tunnels.
    void take_every_place() {
        tcp_port_entry idle;
        idle.Name = "IDLE";
        while (tcp_ports.size() < max_tunnel_connections) tcp_ports.push_back(idle);
    }

    // Stops the daemon's clock where it stands.
    static void stop_clock() {
        const clock_time now = clock_now();
        clock_stop(now.seconds, now.microseconds);
    }

    // A connection accepted on the listener from the host, reported to the
    // application; the test's side of it, -1 when none came. The test's
    // side takes next to nothing (its receive buffer is as small as can be)
    // and reads nothing.
    int accepted_from(int port, const char* host) {
        const int fd = keep(connect_loopback(port, host, 1));
        if (fd < 0 || !serve()) return -1;
        return output().find("TUNNEL TCP ACCEPT LPCP/1.1\r\n") == 0 ? fd : -1;
    }

    // The application writes more to the last connection than the sockets
    // take, and closes it: the tunnel is closing while its peer reads
    // nothing.
    void write_and_close_last() {
        tcp_port_entry& entry = *tcp_ports.last();
        const int small = 4096;
        ASSERT_EQ(setsockopt(entry.connection.descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        const std::string name = text(entry.Name);
        ASSERT_EQ(status("TCP PDU", "Name: " + name + "\r\n", std::string(65536, 'a')), ok);
        ASSERT_EQ(status("TCP CLOSE", "Name: " + name + "\r\n"), ok);
        ASSERT_EQ(entry.close, 1);
    }

    // An outgoing tunnel of that name to a loopback server of the test; the
    // server's side of the connection.
    int connected_tunnel(const std::string& name) {
        int port = 0;
        const int server = keep(loopback_socket(SOCK_STREAM, port));
        EXPECT_EQ(status("TCP SETUP", "Name: " + name + "\r\nRemote: 127.0.0.1:" + std::to_string(port) + "\r\n"),
                  "LPCP/1.1 200 Ok");
        return keep(accept(server, nullptr, nullptr));
    }

    // The output when it is larger than the socket buffers: written and
    // read in turns.
    std::string large_output() {
        std::string out;
        char buffer[65536];
        for (int idle = 0; idle < 50;) {
            if (thePort.has_output()) thePort.send_pdu(str());
            const ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
                idle = 0;
                continue;
            }
            if (!thePort.has_output()) break;
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) idle++;
        }
        return out;
    }

    std::vector<int> test_sockets;
};

TEST_F(Tunnels, StatusesOfEveryProtocolAndOperation) {
    int listen_port = free_port();
    const std::string nul_name = std::string("Name: A\0B\r\n", 11);
    struct row {
        std::string words, headers, body, reply;
    } rows[] = {
        {"SCTP SETUP", "Name: X\r\n", "", not_implemented},
        {"UDP FLOW", "Name: X\r\n", "", not_implemented},
        {"TCP FOO", "Name: X\r\n", "", bad_message},
        // UDP: setup always succeeds, also for a name in use; close and
        // sends need a tunnel of that name.
        {"UDP SETUP", "Name: DNSR\r\nPort: 0\r\n", "", ok},
        {"udp setup", "name: dnsr\r\nPort: 0\r\n", "", ok},
        {"UDP SETUP", "Name: BAD\r\nPort: 70000\r\n", "", ok},
        {"UDP PDU", "Name: NONE\r\nRemote: 127.0.0.1:9\r\n", "x", not_found},
        {"UDP PDU", "Name: DNSR\r\nRemote: 127.0.0.1\r\n", "x", not_found},
        {"UDP PDU", "Name: DNSR\r\nRemote: 127.0.0.1:0\r\n", "x", not_found},
        {"UDP PDU", "Name: DNSR\r\nRemote: :9\r\n", "x", not_found},
        {"UDP PDU", "Name: DNSR\r\nRemote: 127.0.0.1:9\r\n", "", not_found},
        // A socket that could not be opened sends nothing, answered "200 Ok".
        {"UDP PDU", "Name: BAD\r\nRemote: 127.0.0.1:9\r\n", "x", ok},
        {"UDP CLOSE", "Name: DNSR\r\n", "", ok},
        {"UDP CLOSE", "Name: DNSR\r\n", "", ok},
        {"UDP CLOSE", "Name: DNSR\r\n", "", not_found},
        // TCP listeners: one per name.
        {"TCP SETUP", "Name: HTTP\r\nPort: " + std::to_string(listen_port) + "\r\n", "", ok},
        {"TCP SETUP", "Name: http\r\nPort: 1\r\n", "", already_setup},
        {"TCP RSETUP", "Name: HTTP\r\n", "", already_setup},
        // A connection that cannot be started (no numeric host) is kept,
        // beside the listener of the same name.
        {"TCP SETUP", "Name: HTTP\r\nRemote: example.invalid:80\r\n", "", ok},
        {"TCP RSETUP", "Name: HTTP\r\nRemote: 127.0.0.1:80\r\n", "", already_setup},
        {"TCP PDU", "Name: HTTP\r\n", "data", ok},
        {"TCP PDU", "Name: HTTP\r\n", "", ok},
        {"TCP PDU", "Name: NONE\r\n", "data", bad_message},
        {"TCP FLOW", "Name: HTTP\r\nActive: false\r\n", "", ok},
        {"TCP FLOW", "Name: NONE\r\nActive: true\r\n", "", not_found},
        // Close takes the connection first, then the listener.
        {"TCP CLOSE", "Name: HTTP\r\n", "", ok},
        {"TCP CLOSE", "Name: HTTP\r\n", "", ok},
        {"TCP CLOSE", "Name: HTTP\r\n", "", not_found},
        // Names that could not stand on a header line.
        {"UDP SETUP", nul_name + "Port: 0\r\n", "", bad_message},
        {"TCP SETUP", nul_name + "Port: 0\r\n", "", bad_message},
        {"TCP SETUP", nul_name + "Remote: 127.0.0.1:80\r\n", "", bad_message},
    };
    for (const row& r : rows) EXPECT_EQ(status(r.words, r.headers, r.body), r.reply) << r.words << "\n" << r.headers;
    EXPECT_EQ(udp_ports.size(), 1);  // BAD, whose port is out of range
    EXPECT_EQ(udp_ports.begin()->socket.descriptor(), -1);
    EXPECT_EQ(tcp_ports.size(), 0);
    EXPECT_EQ(tcp_sockets.size(), 0);
    EXPECT_EQ(LPCP::cseq, 1) << "replies only";
}

TEST_F(Tunnels, UdpTunnelCarriesDatagramsBothWays) {
    ASSERT_EQ(status("UDP SETUP", "Name: NTP\r\nPort: 0\r\n"), ok);
    ASSERT_EQ(udp_ports.size(), 1);
    const int tunnel_port = udp_ports.begin()->socket.get_port();
    ASSERT_GT(tunnel_port, 0);

    int peer_port = 0;
    const int peer = keep(loopback_socket(SOCK_DGRAM, peer_port));
    ASSERT_GE(peer, 0);
    ASSERT_EQ(status("UDP PDU", "Name: ntp\r\nRemote: 127.0.0.1:" + std::to_string(peer_port) + "\r\n",
                     std::string("req\0uest", 8)),
              ok);
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    char buffer[64];
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    const ssize_t n = recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), std::string("req\0uest", 8));
    EXPECT_EQ(ntohs(from.sin_port), tunnel_port);

    // The answer comes back with its sender.
    ASSERT_EQ(sendto(peer, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), from_length), 6);
    ASSERT_TRUE(serve());
    EXPECT_EQ(output_without_time(), "TUNNEL UDP PDU LPCP/1.1\r\nName: NTP\r\nHost: 127.0.0.1:" +
                                         std::to_string(peer_port) +
                                         "\r\nTime: T\r\nCSeq: 1\r\nContent-Length: 6\r\n\r\nanswer");
}

TEST_F(Tunnels, OutgoingConnectionReportsItsLocalPortAndCarriesData) {
    int port = 0;
    const int server = keep(loopback_socket(SOCK_STREAM, port));
    const std::string reply =
        tunnel("TCP RSETUP", "Name: WC1\r\nRemote: 127.0.0.1:" + std::to_string(port) + "\r\nCSeq: 8\r\n");
    const int peer = keep(accept(server, nullptr, nullptr));
    ASSERT_GE(peer, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getpeername(peer, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(reply, "LPCP/1.1 200 Ok\r\nCSeq: 7\r\nCSeq: 8\r\nLocal-Port: " + std::to_string(ntohs(a.sin_port)) +
                         "\r\n\r\n");

    // Data of the application leaves when the socket is writable.
    ASSERT_EQ(status("TCP PDU", "Name: WC1\r\n", "GET / HTTP/1.1\r\n\r\n"), ok);
    ASSERT_TRUE(serve());
    EXPECT_EQ(receive_on(peer), "GET / HTTP/1.1\r\n\r\n");

    ASSERT_EQ(send(peer, "HTTP/1.1 200 OK\r\n", 17, 0), 17);
    ASSERT_TRUE(serve());
    EXPECT_EQ(output_without_time(), "TUNNEL TCP PDU LPCP/1.1\r\nName: WC1\r\nTime: T\r\nCSeq: 1\r\n"
                                     "Content-Length: 17\r\n\r\nHTTP/1.1 200 OK\r\n");

    close(peer);
    test_sockets.pop_back();
    ASSERT_TRUE(serve());
    EXPECT_EQ(output(), "TUNNEL TCP CLOSE LPCP/1.1\r\nName: WC1\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(tcp_ports.size(), 0);
}

TEST_F(Tunnels, CloseWithQueuedOutputRemovesTheTunnelOnceSent) {
    const int peer = connected_tunnel("WC2");
    ASSERT_GE(peer, 0);
    ASSERT_EQ(status("TCP PDU", "Name: WC2\r\n", "last words"), ok);
    ASSERT_EQ(status("TCP CLOSE", "Name: WC2\r\n"), ok);
    ASSERT_EQ(tcp_ports.size(), 1) << "kept until the queue is sent";
    ASSERT_TRUE(serve());
    EXPECT_EQ(tcp_ports.size(), 0);
    EXPECT_EQ(receive_on(peer), "last words");
    EXPECT_EQ(receive_on(peer), "EOF");
    EXPECT_EQ(output(), "") << "no message for a close the application asked for";
}

// What the peer sends on a tunnel the application has closed has no reader
// any more: it is read and dropped, never handed on under the closed
// tunnel's name (which the application would take for a new connection's),
// and the tunnel goes with a close, not a reset, once its output has left.
TEST_F(Tunnels, ClosingTunnelHandsNothingOnToTheApplication) {
    const int peer = connected_tunnel("WC2");
    ASSERT_GE(peer, 0);
    ASSERT_EQ(status("TCP PDU", "Name: WC2\r\n", "last words"), ok);
    ASSERT_EQ(status("TCP CLOSE", "Name: WC2\r\n"), ok);
    const std::string request = "GET /next HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(peer, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(serve());
    EXPECT_EQ(output(), "") << "data of a closed tunnel handed on";
    EXPECT_EQ(tcp_ports.size(), 0);
    EXPECT_EQ(receive_on(peer), "last words");
    EXPECT_EQ(receive_on(peer), "EOF");
}

TEST_F(Tunnels, FlowOffHoldsTheDataUntilFlowIsOnAgain) {
    const int peer = connected_tunnel("WC3");
    ASSERT_GE(peer, 0);
    ASSERT_EQ(status("TCP FLOW", "Name: WC3\r\nActive: FALSE\r\n"), ok);
    ASSERT_EQ(send(peer, "held", 4, 0), 4);
    EXPECT_FALSE(serve(300)) << "not watched while the flow is off";
    EXPECT_EQ(output(), "");
    // Without Active the flow is on again.
    ASSERT_EQ(status("TCP FLOW", "Name: WC3\r\n"), ok);
    ASSERT_TRUE(serve());
    const std::string text = output_without_time();
    EXPECT_NE(text.find("Name: WC3\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Content-Length: 4\r\n\r\nheld"), std::string::npos) << text;
}

TEST_F(Tunnels, AcceptedConnectionsAreNumberedAcrossListeners) {
    const int port_a = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: A\r\nPort: " + std::to_string(port_a) + "\r\n"), ok);
    const int port_b = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: B\r\nPort: " + std::to_string(port_b) + "\r\n"), ok);
    const int first = accepted_connections;
    std::string names;
    for (const int port : {port_a, port_b, port_a}) {
        ASSERT_GE(keep(connect_loopback(port)), 0);
        ASSERT_TRUE(serve());
        const std::string text = output();
        const size_t at = text.find("Name: ");
        names += text.substr(at + 6, text.find("\r\n", at) - at - 6) + ",";
        EXPECT_EQ(text.find("TUNNEL TCP ACCEPT LPCP/1.1\r\n"), 0u) << text;
        EXPECT_NE(text.find("\r\nRemote: 127.0.0.1:"), std::string::npos) << text;
    }
    EXPECT_EQ(names, "A " + std::to_string(first) + ",B " + std::to_string(first + 1) + ",A " +
                         std::to_string(first + 2) + ",");
}

// A refused connect shows as readable as well as writable: it is reported
// as refused, also without queued output, and leaves the counter alone.
TEST_F(Tunnels, RefusedConnectionIsReportedWithoutCSeq) {
    const int port = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: WC4\r\nRemote: 127.0.0.1:" + std::to_string(port) + "\r\n"), ok);
    ASSERT_TRUE(serve());
    EXPECT_EQ(output_without_time(), "TUNNEL TCP CONN_REFUSED LPCP/1.1\r\nName: WC4\r\nRemote: 127.0.0.1:" +
                                         std::to_string(port) + "\r\nTime: T\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(tcp_ports.size(), 0);
    // The next message of the daemon takes the number that was not used.
    theSP.send_close(str("X"));
    EXPECT_EQ(output(), "TUNNEL TCP CLOSE LPCP/1.1\r\nName: X\r\nCSeq: 1\r\n\r\n");
}

TEST_F(Tunnels, PeerThatResetsTheConnectionLosesItsTunnel) {
    const int peer = connected_tunnel("WC5");
    ASSERT_GE(peer, 0);
    ASSERT_EQ(status("TCP PDU", "Name: WC5\r\n", "first"), ok);
    ASSERT_TRUE(serve());
    ASSERT_EQ(receive_on(peer), "first");
    ASSERT_EQ(status("TCP FLOW", "Name: WC5\r\nActive: false\r\n"), ok);
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(peer);
    test_sockets.pop_back();
    ASSERT_EQ(status("TCP PDU", "Name: WC5\r\n", "never read"), ok);
    for (int pass = 0; pass < 10 && tcp_ports.size() > 0; pass++) ASSERT_TRUE(serve());
    EXPECT_EQ(tcp_ports.size(), 0);
    EXPECT_EQ(output(), "TUNNEL TCP CLOSE LPCP/1.1\r\nName: WC5\r\nCSeq: 1\r\n\r\n");
}

// ---- bounds ---------------------------------------------------------------

// Output up to the bound is queued; the write that would pass it resets the
// connection, and the application learns that its tunnel is gone.
TEST_F(Tunnels, QueueTowardAPeerThatDoesNotReadIsBounded) {
    const int peer = connected_tunnel("WC6");
    ASSERT_GE(peer, 0);
    ASSERT_EQ(tcp_ports.size(), 1);
    // Output the peer never took, up to a few bytes below the bound.
    ASSERT_TRUE(tcp_ports.begin()->connection.append_pdu(str('x', max_tunnel_output - 8)));
    ASSERT_EQ(status("TCP PDU", "Name: WC6\r\n", "8 bytes!"), ok) << "up to the bound";
    const std::string out = tunnel("TCP PDU", "Name: WC6\r\n", "1");
    EXPECT_EQ(out, bad_message + "\r\nCSeq: 7\r\n\r\nTUNNEL TCP CLOSE LPCP/1.1\r\nName: WC6\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(tcp_ports.size(), 0);
    EXPECT_TRUE(reset_by_daemon(peer));
    EXPECT_EQ(status("TCP PDU", "Name: WC6\r\n", "later"), bad_message);
}

// A peer that never reads holds a closed tunnel until its deadline: ten
// seconds, and a second more for every 16 KiB still to send. Then the
// connection is reset, without a message to the application, which closed
// it.
TEST_F(Tunnels, ClosingTunnelIsResetAtItsDeadline) {
    const struct {
        int queued;
        int deadline_ms;
    } rows[] = {{100, closing_grace_ms}, {10 * closing_rate, closing_grace_ms + 10000}};
    for (const auto& r : rows) {
        stop_clock();
        const int peer = connected_tunnel("WC8");
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(tcp_ports.begin()->connection.append_pdu(str('x', r.queued)));
        ASSERT_EQ(status("TCP CLOSE", "Name: WC8\r\n"), ok);
        clock_advance(r.deadline_ms - 1);
        run_due_timers();
        EXPECT_EQ(tcp_ports.size(), 1) << r.queued << " bytes: gone before the deadline";
        clock_advance(1);
        run_due_timers();
        EXPECT_EQ(tcp_ports.size(), 0) << r.queued << " bytes: kept past the deadline";
        EXPECT_TRUE(reset_by_daemon(peer)) << r.queued;
        EXPECT_EQ(output(), "");
        tcp_ports.clear();
    }
}

// Connections the application has closed hold no place of their source's
// or their listener's share; when every place is taken, a closing one of
// the host that holds most of them makes room for a new connection.
TEST_F(Tunnels, ClosingTunnelsHoldNoPlaceAndMakeRoom) {
    const int port = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: HTTP\r\nPort: " + std::to_string(port) + "\r\n"), ok);
    std::vector<int> closing_peers;
    for (int i = 0; i < max_source_connections; i++) {
        closing_peers.push_back(accepted_from(port, "127.0.0.2"));
        ASSERT_GE(closing_peers.back(), 0) << i;
        ASSERT_NO_FATAL_FAILURE(write_and_close_last());
    }
    ASSERT_GE(accepted_from(port, "127.0.0.2"), 0) << "the closing connections held the host's share";
    const int other_closing = accepted_from(port, "127.0.0.3");
    ASSERT_GE(other_closing, 0);
    ASSERT_NO_FATAL_FAILURE(write_and_close_last());

    take_every_place();
    ASSERT_GE(accepted_from(port, "127.0.0.4"), 0) << "no room made";
    EXPECT_EQ(tcp_ports.size(), max_tunnel_connections);
    int reset = 0;
    for (const int fd : closing_peers) reset += tcp_state(fd) == TCP_CLOSE;
    EXPECT_EQ(reset, 1) << "one closing connection of the host that holds most";
    EXPECT_EQ(tcp_state(other_closing), TCP_ESTABLISHED) << "the other host's closing connection was taken";
}

// A connection that its source's share refuses makes no room: the closing
// tunnel (here another host's, the only one) keeps handing on its output.
TEST_F(Tunnels, ConnectionOverItsSourcesShareTakesNoClosingTunnel) {
    const int port = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: HTTP\r\nPort: " + std::to_string(port) + "\r\n"), ok);
    ASSERT_GE(accepted_from(port, "127.0.0.3"), 0);
    ASSERT_NO_FATAL_FAILURE(write_and_close_last());
    const str closing = tcp_ports.last()->Name;
    for (int i = 0; i < max_source_connections; i++) ASSERT_GE(accepted_from(port, "127.0.0.2"), 0) << i;
    take_every_place();

    const int refused = keep(connect_loopback(port, "127.0.0.2"));
    ASSERT_GE(refused, 0);
    ASSERT_TRUE(serve());
    EXPECT_EQ(receive_on(refused), "EOF");
    EXPECT_EQ(output(), "");
    EXPECT_TRUE(find_tcp_port(closing) != tcp_ports.end()) << "a closing tunnel was reset for a connection refused anyway";
    EXPECT_EQ(tcp_ports.size(), max_tunnel_connections);
}

// All connections together queue at most max_total_tunnel_output. Past it,
// the host whose connections hold the most loses its fullest one (reset,
// and the application told), so that hosts that never read cannot grow the
// daemon without end nor push out another host's answer.
TEST_F(Tunnels, OutputOfAllTunnelsTogetherIsBoundedAtTheCostOfTheHostThatHoldsMost) {
    const int port = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: HTTP\r\nPort: " + std::to_string(port) + "\r\n"), ok);
    std::vector<int> flooders;
    for (int i = 0; i < 9; i++) {
        flooders.push_back(accepted_from(port, "127.0.0.2"));
        ASSERT_GE(flooders.back(), 0) << i;
    }
    const int other = accepted_from(port, "127.0.0.3");
    ASSERT_GE(other, 0);
    std::vector<std::string> names;
    for (const tcp_port_entry& entry : tcp_ports) names.push_back(text(entry.Name));
    const std::string other_name = names.back();
    // Output their peers never took: 8 MB for one host (its ninth
    // connection holds none yet), 0.1 MB for the other.
    int i = 0;
    for (tcp_port_entry& entry : tcp_ports) {
        i++;
        if (i <= 8) {
            ASSERT_TRUE(entry.connection.append_pdu(str('x', 1000000)));
        }
        if (i == 10) {
            ASSERT_TRUE(entry.connection.append_pdu(str('x', 100000)));
        }
    }
    const auto pdu = [&](const std::string& name, int bytes) {
        return tunnel("TCP PDU", "Name: " + name + "\r\n", std::string(static_cast<size_t>(bytes), 'b'));
    };
    // The reply to the request (the application may be told of other
    // tunnels' ends before it).
    const auto status_of = [](const std::string& out) {
        const size_t at = out.find("LPCP/1.1 ");
        return at == std::string::npos ? out : out.substr(at, out.find("\r\n", at) - at);
    };

    // Within the bound the other host's answer is queued as it comes.
    ASSERT_EQ(status_of(pdu(other_name, 200000)), ok);
    EXPECT_EQ(tcp_ports.size(), 10);
    // Past it, the flooding host loses its fullest connection (the first of
    // its equals), the application is told, and the answer is queued.
    const std::string out = pdu(other_name, 200000);
    EXPECT_EQ(status_of(out), ok);
    EXPECT_NE(out.find("TUNNEL TCP CLOSE LPCP/1.1\r\nName: " + names[0] + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(tcp_ports.size(), 9);
    EXPECT_TRUE(reset_by_daemon(flooders[0]));
    EXPECT_EQ(tcp_state(other), TCP_ESTABLISHED);

    // The flooding host's own write past the bound costs it its fullest
    // connection, here the one written to: it is refused and reset.
    ASSERT_EQ(status_of(pdu(names[1], 40000)), ok);
    ASSERT_TRUE(find_tcp_port(str(names[8].c_str()))->connection.append_pdu(str('x', 1000000)));
    EXPECT_EQ(status_of(pdu(names[1], 8000)), bad_message);
    EXPECT_EQ(find_tcp_port(str(names[1].c_str())), tcp_ports.end());
    EXPECT_TRUE(reset_by_daemon(flooders[1]));
    long long total = 0;
    for (const tcp_port_entry& entry : tcp_ports) total += entry.connection.queued_bytes();
    EXPECT_LE(total, max_total_tunnel_output);
    EXPECT_EQ(tcp_state(other), TCP_ESTABLISHED);
    EXPECT_EQ(find_tcp_port(str(other_name.c_str()))->connection.queued_bytes(), 500000);
}

// Which tunnel goes past the bound, with several hosts: a host weighs what
// all its connections hold (not its fullest one), and of hosts that weigh
// the same, the one whose first connection holding output comes first in
// the list loses its fullest connection (the first of its equals). The last
// connection of each row, of a host of its own, writes past the bound.
TEST_F(Tunnels, TunnelResetPastTheBoundIsTheFullestOfTheHostThatHoldsMost) {
    const int port = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: HTTP\r\nPort: " + std::to_string(port) + "\r\n"), ok);
    const struct {
        const char* what;
        std::vector<std::pair<const char*, int>> connections;  // source and queued bytes, in list order
        int writes;
        size_t reset;
    } rows[] = {
        {"a host's connections add up",
         {{"127.0.0.2", 3000000}, {"127.0.0.3", 1000000}, {"127.0.0.3", 1800000}, {"127.0.0.3", 1800000},
          {"127.0.0.4", 0}},
         900000, 2},
        {"a tie goes to the first connection holding output",
         {{"127.0.0.2", 0}, {"127.0.0.3", 4000000}, {"127.0.0.2", 4000000}, {"127.0.0.4", 0}}, 400000, 1},
        {"a tie in list order", {{"127.0.0.2", 4000000}, {"127.0.0.3", 4000000}, {"127.0.0.4", 0}}, 400000, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        tcp_ports.clear();
        std::vector<int> peers;
        for (const auto& connection : r.connections) {
            peers.push_back(accepted_from(port, connection.first));
            ASSERT_GE(peers.back(), 0);
        }
        std::vector<std::string> names;
        auto queued = r.connections.begin();
        for (tcp_port_entry& entry : tcp_ports) {
            names.push_back(text(entry.Name));
            ASSERT_TRUE(entry.connection.append_pdu(str('x', (queued++)->second)));
        }
        const std::string out = tunnel("TCP PDU", "Name: " + names.back() + "\r\n", std::string(r.writes, 'b'));
        EXPECT_NE(out.find(ok + "\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("TUNNEL TCP CLOSE LPCP/1.1\r\nName: " + names[r.reset] + "\r\n"), std::string::npos)
            << out;
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_EQ(find_tcp_port(str(names[i].c_str())) == tcp_ports.end(), i == r.reset) << names[i];
        EXPECT_TRUE(reset_by_daemon(peers[r.reset]));
    }
}

// Output for a tunnel whose connection never got a socket goes nowhere
// (it is answered all the same): it makes no room, so no other host loses
// its connection for it.
TEST_F(Tunnels, OutputForATunnelWithoutASocketMakesNoRoom) {
    const int port = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: HTTP\r\nPort: " + std::to_string(port) + "\r\n"), ok);
    for (int i = 0; i < 8; i++) ASSERT_GE(accepted_from(port, "127.0.0.2"), 0) << i;
    // Output their peers never took, queued once no more serving passes
    // hand any of it to the sockets.
    for (tcp_port_entry& entry : tcp_ports) ASSERT_TRUE(entry.connection.append_pdu(str('x', 1000000)));
    tcp_port_entry without_socket;
    without_socket.Name = "WC9";
    tcp_ports.push_back(without_socket);
    EXPECT_EQ(status("TCP PDU", "Name: WC9\r\n", std::string(400000, 'b')), ok);
    EXPECT_EQ(tcp_ports.size(), 9) << "a connection was reset for output that went nowhere";
}

TEST_F(Tunnels, APeerWaitsWhileTheApplicationIsBehindAndLosesNothing) {
    const int peer = connected_tunnel("WC7");
    ASSERT_GE(peer, 0);
    // The application has stopped reading: its connection holds far more
    // than the backlog limit.
    ASSERT_TRUE(thePort.append_pdu(str('x', static_cast<int>(4 * application_backlog_limit))));
    const std::string data(3000, 'y');
    ASSERT_EQ(send(peer, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    // The tunnel is not read meanwhile (nothing else is ready), and stays.
    EXPECT_FALSE(serve(200));
    EXPECT_EQ(tcp_ports.size(), 1);

    // Once the application has read its backlog, the data follows whole.
    const std::string backlog = large_output();
    EXPECT_EQ(backlog.find('y'), std::string::npos);
    ASSERT_TRUE(serve());
    const std::string text = large_output();
    EXPECT_EQ(text.find("TUNNEL TCP PDU LPCP/1.1\r\nName: WC7\r\n"), 0u) << text.substr(0, 200);
    EXPECT_EQ(text.substr(text.size() - data.size()), data);
}

TEST_F(Tunnels, AcceptsBeyondTheLimitAreClosedAtOnce) {
    const int port = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: HTTP\r\nPort: " + std::to_string(port) + "\r\n"), ok);
    take_every_place();
    const int number = accepted_connections;
    const int client = keep(connect_loopback(port));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(serve());
    EXPECT_EQ(receive_on(client), "EOF");
    EXPECT_EQ(tcp_ports.size(), max_tunnel_connections);
    EXPECT_EQ(accepted_connections, number);
    EXPECT_EQ(output(), "");

    // Below the limit again, the next connection is taken.
    tcp_ports.erase(tcp_ports.begin());
    ASSERT_GE(keep(connect_loopback(port)), 0);
    ASSERT_TRUE(serve());
    EXPECT_EQ(output().find("TUNNEL TCP ACCEPT LPCP/1.1\r\nName: HTTP " + std::to_string(number) + "\r\n"), 0u);
}

// One host holds at most its part of a listener, and a second host is
// served meanwhile; a listener that holds its share leaves new connections
// waiting in its backlog until one of its own ends, and another listener is
// not touched by it.
TEST_F(Tunnels, OneHostAndOneListenerHoldAtMostTheirShare) {
    const int port = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: HTTP\r\nPort: " + std::to_string(port) + "\r\n"), ok);
    const int other_port = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: SIP\r\nPort: " + std::to_string(other_port) + "\r\n"), ok);
    for (int i = 0; i < max_source_connections; i++) {
        ASSERT_GE(keep(connect_loopback(port)), 0);
        ASSERT_TRUE(serve());
    }
    EXPECT_EQ(tcp_ports.size(), max_source_connections);
    output();
    const int refused = keep(connect_loopback(port));
    ASSERT_GE(refused, 0);
    ASSERT_TRUE(serve());
    EXPECT_EQ(receive_on(refused), "EOF");
    EXPECT_EQ(output(), "") << "never reported";
    const char* const others[] = {"127.0.0.2", nullptr};  // a second host; the other listener
    for (const char* second_host : others) {
        const int listener_port = second_host ? port : other_port;
        ASSERT_GE(keep(connect_loopback(listener_port, second_host)), 0);
        ASSERT_TRUE(serve());
        EXPECT_EQ(output().find("TUNNEL TCP ACCEPT LPCP/1.1\r\n"), 0u) << (second_host ? second_host : "SIP");
    }

    tcp_port_entry held;
    held.listener = "HTTP";
    while (tcp_ports.size() < max_listener_connections + 1) tcp_ports.push_back(held);
    ASSERT_GE(keep(connect_loopback(port, "127.0.0.3")), 0);
    EXPECT_FALSE(serve(300)) << "waits in the backlog";
    EXPECT_EQ(output(), "");
    tcp_ports.erase(tcp_ports.last());
    ASSERT_TRUE(serve());
    EXPECT_EQ(output().find("TUNNEL TCP ACCEPT LPCP/1.1\r\n"), 0u);
}

// The interface gave up an address: the connections made to it are reset
// and each is reported closed to the application; a connection on another
// address of the phone and the listener (on any address) stay.
TEST_F(Tunnels, ConnectionsOfAnAddressGivenUpAreResetAndReportedClosed) {
    const int port = free_port();
    ASSERT_EQ(status("TCP SETUP", "Name: SIP\r\nPort: " + std::to_string(port) + "\r\n"), ok);
    // A peer's connection to that address of the phone, and the tunnel's
    // name as the accept report gives it.
    const auto connected_to = [&](const char* address, std::string& name) {
        const int fd = keep(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &to.sin_addr);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || !serve()) return -1;
        const std::string accepted = output();
        const size_t at = accepted.find("Name: ");
        if (at == std::string::npos) return -1;
        name = accepted.substr(at + 6, accepted.find("\r\n", at) - at - 6);
        return fd;
    };
    std::string gone_name, kept_name;
    const int gone = connected_to("127.0.0.7", gone_name);
    const int kept = connected_to("127.0.0.8", kept_name);
    ASSERT_GE(gone, 0);
    ASSERT_GE(kept, 0);

    close_tunnels_from(str("127.0.0.7"));
    const std::string report = output();
    EXPECT_EQ(report.find("TUNNEL TCP CLOSE LPCP/1.1\r\nName: " + gone_name + "\r\n"), 0u) << report;
    EXPECT_EQ(report.find("TUNNEL TCP CLOSE", 1), std::string::npos) << report;
    EXPECT_TRUE(reset_by_daemon(gone));
    EXPECT_EQ(tcp_state(kept), TCP_ESTABLISHED);
    ASSERT_EQ(tcp_ports.size(), 1);
    EXPECT_EQ(text(tcp_ports.begin()->Name), kept_name);
    EXPECT_NE(find_tcp_socket(str("SIP")), tcp_sockets.end());
}

}  // namespace
}  // namespace lpcp_test
