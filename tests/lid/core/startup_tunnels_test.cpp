// The main loop's service of the tunnels: datagrams, accepted connections,
// stream data, closes and refused connections become the daemon's TUNNEL
// messages on the LPCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "support/loopback.h"
#include "lid/core/daemon_sockets.h"
#include "lid/core/lpcp.h"
#include "lid/core/tunnels.h"

namespace {

using test_support::connect_loopback;
using test_support::loopback_socket;

// thePort connected to a socket of the test, which reads what the daemon
// queued.
class StartupTunnels : public ::testing::Test {
protected:
    // The connect succeeds before accept() is called because the kernel completes the handshake
    // for a listening socket by itself. The listener can be closed afterwards; the accepted
    // connection lives on.
    void SetUp() override {
        int port = 0;
        const int listener = loopback_socket(SOCK_STREAM, port);
        ASSERT_GE(listener, 0);
        ASSERT_TRUE(thePort.connect("127.0.0.1", port));
        application = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(application, 0);
    }
    // The lists and thePort are globals, so entries left here would be served in the next test.
    // This also runs when SetUp failed, hence the check for -1.
    void TearDown() override {
        udp_ports.clear();
        tcp_ports.clear();
        tcp_sockets.clear();
        thePort.close();
        if (application >= 0) close(application);
    }

    // One pass of the loop's tunnel service (waiting at most 2 s).
    static void serve() {
        fd_set read_set, write_set;
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        int highest = -1;
        tunnels_prepare_select(read_set, write_set, highest);
        timeval wait{2, 0};
        // A timeout gives 0 and an error -1, and both fail here. The ASSERT leaves only serve(),
        // so the calling test goes on to its own checks.
        ASSERT_GT(select(highest + 1, &read_set, &write_set, nullptr, &wait), 0);
        tunnels_after_select(read_set, write_set);
    }

    // What the daemon queued, as the application receives it.
    std::string received() {
        while (thePort.has_output()) thePort.send_pdu(str());
        std::string out;
        pollfd p{application, POLLIN, 0};
        // TCP may deliver the messages in pieces, so reading goes on until nothing has come for
        // 200 ms.
        while (poll(&p, 1, 200) > 0) {
            char buffer[8192];
            const ssize_t n = recv(application, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    int application = -1;
};

TEST_F(StartupTunnels, DatagramBecomesUdpPdu) {
    udp_port_entry entry;
    entry.Name = "SIP";
    // Port 0 lets the system choose; get_port() below tells the sender where to send.
    ASSERT_TRUE(entry.socket.set_port(0));
    udp_ports.push_back(entry);

    int sender_port = 0;
    const int sender = loopback_socket(SOCK_DGRAM, sender_port);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(entry.socket.get_port()));
    ASSERT_EQ(sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    serve();
    close(sender);

    // Sending the message moved the counter on, so the number it carries is one below the present
    // value.
    const int cseq = LPCP::cseq - 1;
    const std::string text = received();
    // rfind() with position 0 tests only the start of the text. The value of Time changes from run
    // to run, so the parts before and after it are checked separately.
    EXPECT_EQ(text.rfind("TUNNEL UDP PDU LPCP/1.1\r\nName: SIP\r\nHost: 127.0.0.1:" + std::to_string(sender_port) +
                             "\r\nTime: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Length: 5\r\n\r\nhello"),
              std::string::npos)
        << text;
}

TEST_F(StartupTunnels, AcceptedConnectionCarriesDataUntilThePeerCloses) {
    tcp_socket_entry listener;
    listener.Name = "HTTP";
    int port = 0;
    const int probe = loopback_socket(SOCK_STREAM, port);  // a free port
    // Closed at once so that the daemon's listener can bind the same port.
    close(probe);
    ASSERT_TRUE(listener.listener.set_port(port));
    tcp_sockets.push_back(listener);

    // Read before the connection is accepted: the new connection is named with the counter's value
    // at that moment, such as "HTTP 0" when it is 0.
    const int number = accepted_connections;
    const int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    serve();
    ASSERT_EQ(tcp_ports.size(), 1);
    const std::string name = "HTTP " + std::to_string(number);
    EXPECT_TRUE(tcp_ports.begin()->Name.compare_sensitiv(name.c_str()));
    std::string text = received();
    EXPECT_EQ(text.rfind("TUNNEL TCP ACCEPT LPCP/1.1\r\nName: " + name + "\r\nRemote: 127.0.0.1:", 0), 0u) << text;

    ASSERT_EQ(send(client, "GET /", 5, 0), 5);
    serve();
    text = received();
    EXPECT_EQ(text.rfind("TUNNEL TCP PDU LPCP/1.1\r\nName: " + name + "\r\nTime: ", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Length: 5\r\n\r\nGET /"), std::string::npos) << text;

    // Output queued by the application leaves when the socket is writable.
    tcp_ports.begin()->connection.append_pdu("200");
    serve();
    // Zeroed and longer than the three bytes expected, so the text stays terminated for the string
    // comparison.
    char reply[8] = {};
    EXPECT_EQ(recv(client, reply, sizeof reply, 0), 3);
    EXPECT_STREQ(reply, "200");

    close(client);
    // The peer's close makes the socket readable with no data left; this pass reports it and
    // removes the entry from tcp_ports.
    serve();
    text = received();
    EXPECT_EQ(text.rfind("TUNNEL TCP CLOSE LPCP/1.1\r\nName: " + name + "\r\nCSeq: ", 0), 0u) << text;
    EXPECT_EQ(tcp_ports.size(), 0);
}

TEST_F(StartupTunnels, RefusedConnectionIsReportedWithoutCSeq) {
    int port = 0;
    const int probe = loopback_socket(SOCK_STREAM, port);
    close(probe);  // nothing listens there now
    tcp_port_entry entry;
    entry.Name = "WC1";
    entry.flow = 0;  // only the write side tells of the failed connect
    // This returns true although nothing listens on the port: the refusal only shows in the later
    // pass, through select().
    ASSERT_TRUE(entry.connection.connect("127.0.0.1", port));
    entry.connection.append_pdu("GET / HTTP/1.1\r\n\r\n");
    tcp_ports.push_back(entry);
    // Kept to show below that this message, which has no CSeq header, uses up no number either.
    const int cseq = LPCP::cseq;
    serve();
    const std::string text = received();
    EXPECT_EQ(text.rfind("TUNNEL TCP CONN_REFUSED LPCP/1.1\r\nName: WC1\r\nRemote: 127.0.0.1:" +
                             std::to_string(port) + "\r\nTime: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(text.find("CSeq"), std::string::npos);
    EXPECT_EQ(LPCP::cseq, cseq);
    EXPECT_EQ(tcp_ports.size(), 0);
}

}  // namespace
