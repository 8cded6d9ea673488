// The daemon's sockets on the loopback interface: non-blocking connect with
// its one-time error report, the output queue that keeps what a slow peer
// did not take, queued accepted connections, and the shared UDP handles.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/tcp.h"
#include "foundation/udp.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

bool wait_for(int fd, short events) {
    pollfd p = {fd, events, 0};
    return poll(&p, 1, 10000) == 1;
}

int bound_port(int fd) {
    sockaddr_in a;
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) < 0) return -1;
    return ntohs(a.sin_port);
}

// A blocking listener on a free loopback port.
int listen_loopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 4) < 0) return -1;
    port = bound_port(fd);
    return fd;
}

// A loopback port on which nobody listens: bound, then closed.
int closed_port() {
    int port = 0;
    const int fd = listen_loopback(port);
    close(fd);
    return port;
}

std::string read_available(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

TEST(DaemonTcp, ConnectionWithoutSocket) {
    tcp::connection c;
    EXPECT_EQ(c.descriptor(), -1);
    EXPECT_EQ(c.local_port(), 0);
    EXPECT_FALSE(c.check_error());
    EXPECT_FALSE(c.append_pdu(str("x")));
    EXPECT_FALSE(c.send_pdu(str("x")));
    EXPECT_FALSE(c.has_output());
    EXPECT_TRUE(c.get_pdu().is_empty());
    EXPECT_TRUE(c.remote().is_empty());
    c.close();

    // A host name is not looked up: no socket.
    EXPECT_FALSE(c.connect(str("localhost"), 1298));
    EXPECT_EQ(c.descriptor(), -1);
    EXPECT_EQ(c.local_port(), 0);
    EXPECT_FALSE(c.check_error());
    // What is queued without a socket is dropped, not kept.
    EXPECT_FALSE(c.append_pdu(str("KEYS DOWN LPCP/1.1\r\n\r\n")));
    EXPECT_FALSE(c.has_output());
    EXPECT_EQ(c.dropped_bytes(), 22);
}

TEST(DaemonTcp, RefusedConnectIsReportedOnce) {
    tcp::connection c;
    ASSERT_TRUE(c.connect(str("127.0.0.1"), closed_port()));
    ASSERT_GE(c.descriptor(), 0);
    EXPECT_TRUE(fcntl(c.descriptor(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(c.descriptor(), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(wait_for(c.descriptor(), POLLOUT));
    EXPECT_TRUE(c.check_error());
    EXPECT_FALSE(c.check_error());
    // Read readiness of a refused connection shows as an empty receive.
    EXPECT_TRUE(c.get_pdu().is_empty());
}

// A connection to a loopback listener, accepted on the peer's side.
class DaemonTcpPeer : public ::testing::Test {
protected:
    void SetUp() override {
        listener = listen_loopback(port);
        ASSERT_GE(listener, 0);
        ASSERT_TRUE(connection.connect(str("127.0.0.1"), port));
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(wait_for(connection.descriptor(), POLLOUT));
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
        if (listener >= 0) close(listener);
    }

    int listener = -1;
    int port = 0;
    int peer = -1;
    tcp::connection connection;
};

TEST_F(DaemonTcpPeer, ConnectedSocket) {
    EXPECT_FALSE(connection.check_error());  // connected: no error, and only one test
    EXPECT_FALSE(connection.check_error());
    EXPECT_EQ(text(connection.remote()), "127.0.0.1:" + std::to_string(port));
    sockaddr_in a;
    socklen_t n = sizeof a;
    ASSERT_EQ(getpeername(peer, reinterpret_cast<sockaddr*>(&a), &n), 0);
    EXPECT_EQ(connection.local_port(), ntohs(a.sin_port));

    // Reads are of at most 4000 bytes.
    const std::string block(6000, 'q');
    ASSERT_EQ(send(peer, block.data(), block.size(), 0), 6000);
    std::string got;
    while (got.size() < block.size()) {
        ASSERT_TRUE(wait_for(connection.descriptor(), POLLIN));
        const str piece = connection.get_pdu();
        ASSERT_LE(piece.length(), 4000);
        ASSERT_GT(piece.length(), 0);
        got += text(piece);
    }
    EXPECT_EQ(got, block);
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(wait_for(connection.descriptor(), POLLIN));
    EXPECT_TRUE(connection.get_pdu().is_empty());
}

TEST_F(DaemonTcpPeer, QueueKeepsWhatThePeerDidNotTakeAndSendsItInOrder) {
    // Fixed socket buffers, far smaller than the stream, yet larger than a
    // loopback segment so that the receive window opens again when the peer
    // reads.
    const int send_buffer = 65536;
    const int receive_buffer = 262144;
    setsockopt(connection.descriptor(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);

    // Appending writes nothing.
    EXPECT_TRUE(connection.append_pdu(str("first;")));
    EXPECT_TRUE(connection.has_output());
    EXPECT_EQ(read_available(peer), "");

    // The peer does not read: the socket takes part of a large stream, the
    // rest waits in the queue, and nothing blocks.
    std::string expected = "first;";
    for (int i = 0; i < 200; i++) {
        std::string piece = std::to_string(i) + ":" + std::string(10000, static_cast<char>('a' + i % 26)) + ";";
        expected += piece;
        ASSERT_TRUE(connection.send_pdu(make(piece)));
    }
    EXPECT_TRUE(connection.has_output());

    // The peer reads again; flushing whenever the socket is writable sends
    // the rest, in order.
    std::string received;
    while (connection.has_output() || received.size() < expected.size()) {
        received += read_available(peer);
        if (connection.has_output()) {
            ASSERT_TRUE(wait_for(connection.descriptor(), POLLOUT));
            ASSERT_TRUE(connection.send_pdu(str()));
        } else if (received.size() < expected.size()) {
            ASSERT_TRUE(wait_for(peer, POLLIN)) << received.size() << " of " << expected.size();
        }
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(connection.dropped_bytes(), 0);
}

TEST_F(DaemonTcpPeer, CloseDropsOnlyThisHandle) {
    tcp::connection copy(connection);
    const int fd = connection.descriptor();
    connection.close();
    EXPECT_EQ(connection.descriptor(), -1);
    EXPECT_EQ(copy.descriptor(), fd);
    EXPECT_TRUE(is_open(fd));
    copy.close();
    EXPECT_FALSE(is_open(fd));
}

TEST_F(DaemonTcpPeer, SendAfterThePeerLeftFailsAndKeepsNoSignal) {
    close(peer);
    peer = -1;
    bool failed = false;
    for (int i = 0; i < 100 && !failed; i++) failed = !connection.send_pdu(str("LPCP/1.1 200 Ok\r\n\r\n"));
    EXPECT_TRUE(failed);  // and SIGPIPE did not end the test
}

TEST(DaemonTcp, ReconnectLeavesCopiesOnTheOldSocket) {
    int port = 0;
    const int listener = listen_loopback(port);
    ASSERT_GE(listener, 0);
    tcp::connection c;
    ASSERT_TRUE(c.connect(str("127.0.0.1"), port));
    tcp::connection old(c);
    ASSERT_TRUE(c.connect(str("127.0.0.1"), port));
    EXPECT_NE(c.descriptor(), old.descriptor());
    EXPECT_TRUE(is_open(old.descriptor()));
    close(listener);
}

TEST(DaemonTcp, QueuedAccept) {
    tcp listener;
    ASSERT_TRUE(listener.set_port(0));
    const int port = bound_port(listener.descriptor());
    tcp::connection client;
    ASSERT_TRUE(client.connect(str("127.0.0.1"), port));
    ASSERT_TRUE(wait_for(listener.descriptor(), POLLIN));
    tcp::connection accepted(listener, tcp::mode::queued);
    ASSERT_GE(accepted.descriptor(), 0);
    EXPECT_TRUE(fcntl(accepted.descriptor(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(text(accepted.remote()), "127.0.0.1:" + std::to_string(client.local_port()));
    EXPECT_FALSE(accepted.check_error());  // not made by connect

    ASSERT_TRUE(wait_for(client.descriptor(), POLLOUT));
    ASSERT_TRUE(client.send_pdu(str("hello")));
    ASSERT_TRUE(wait_for(accepted.descriptor(), POLLIN));
    EXPECT_EQ(text(accepted.get_pdu()), "hello");
    // Nothing waiting: an empty read that does not block.
    EXPECT_TRUE(accepted.get_pdu().is_empty());
}

// ---- UDP ------------------------------------------------------------------

TEST(DaemonUdp, CopiesShareTheSocket) {
    int fd;
    {
        udp a;
        ASSERT_TRUE(a.set_port(0));
        fd = a.descriptor();
        EXPECT_GT(a.get_port(), 0);
        {
            udp b(a);
            EXPECT_EQ(b.descriptor(), fd);
        }
        EXPECT_TRUE(is_open(fd));
        udp c;
        c = a;
        EXPECT_EQ(c.descriptor(), fd);
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(DaemonUdp, PortAndDestinationChecks) {
    udp u;
    EXPECT_FALSE(u.set_port(65536));
    EXPECT_EQ(u.descriptor(), -1);
    EXPECT_EQ(u.get_port(), 0);
    ASSERT_TRUE(u.set_port(0));
    // No destination yet: nothing is sent.
    EXPECT_FALSE(u.send_pdu(str("x")));
    EXPECT_FALSE(u.set_destination(70000, str("127.0.0.1")));
    EXPECT_FALSE(u.send_pdu(str("x")));
    int port = -1;
    str host;
    u.get_destination(port, host);
    EXPECT_EQ(port, 70000);
    EXPECT_EQ(text(host), "127.0.0.1");
    u.close();
    EXPECT_EQ(u.descriptor(), -1);
    ASSERT_TRUE(u.set_port(0));  // the record stays and opens again
}

TEST(DaemonUdp, Exchange) {
    udp a, b;
    ASSERT_TRUE(a.set_port(0));
    ASSERT_TRUE(b.set_port(0));
    ASSERT_TRUE(a.set_destination(b.get_port(), str("127.0.0.1")));
    EXPECT_TRUE(a.send_pdu(make(std::string("da\0ta", 5))));
    ASSERT_TRUE(wait_for(b.descriptor(), POLLIN));
    sockaddr_in from;
    EXPECT_EQ(text(b.get_pdu(from)), std::string("da\0ta", 5));
    EXPECT_EQ(ntohs(from.sin_port), a.get_port());
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
    // Nothing waiting: empty, and the socket stays open.
    EXPECT_TRUE(b.get_pdu(from).is_empty());
    EXPECT_GE(b.descriptor(), 0);

    // The largest datagram that UDP carries over IPv4 comes whole.
    const std::string largest(65507, 'x');
    EXPECT_TRUE(a.send_pdu(make(largest)));
    ASSERT_TRUE(wait_for(b.descriptor(), POLLIN));
    EXPECT_EQ(text(b.get_pdu(from)), largest);

    // A datagram longer than the caller's buffer is dropped whole.
    EXPECT_TRUE(a.send_pdu(str("0123456789")));
    ASSERT_TRUE(wait_for(b.descriptor(), POLLIN));
    unsigned char small[4];
    int received = -1;
    b.get_pdu(small, sizeof small, received, from);
    EXPECT_EQ(received, 0);
    EXPECT_GE(b.descriptor(), 0);

    // Names are looked up for destinations.
    EXPECT_TRUE(a.set_destination(b.get_port(), str("localhost")));
    EXPECT_TRUE(a.send_pdu(str("by name")));
    ASSERT_TRUE(wait_for(b.descriptor(), POLLIN));
    EXPECT_EQ(text(b.get_pdu(from)), "by name");
    EXPECT_EQ(a.set_tos(0x10), 0);
}

TEST(DaemonUdp, ConvertsAddresses) {
    sockaddr_in out;
    EXPECT_TRUE(udp::conv(5060, str(""), out));
    EXPECT_EQ(out.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(out.sin_port), 5060);
    EXPECT_TRUE(udp::conv(5060, str("10.1.2.3"), out));
    EXPECT_EQ(ntohl(out.sin_addr.s_addr), 0x0A010203u);
    // A name with a NUL byte inside is refused before any look-up.
    EXPECT_FALSE(udp::conv(5060, make(std::string("localhost\0.example", 18)), out));
    EXPECT_EQ(out.sin_port, 0);
    EXPECT_FALSE(udp::conv(65536, str(""), out));
}

}  // namespace
