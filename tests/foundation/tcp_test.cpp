// Listening socket and accepted connections on the loopback interface:
// message exchange, shared handles that close their socket exactly once,
// whole writes despite signals, and refusal of descriptors that select cannot
// watch.
#include "foundation/tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/debug_log.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Waits (without a time limit that matters: loopback is quick) until the
// descriptor is readable.
bool wait_readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
}

int local_port(int fd) {
    sockaddr_in a;
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) < 0) return -1;
    return ntohs(a.sin_port);
}

// A blocking client socket connected to the loopback port; -1 on failure.
int connect_client(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_exactly(int fd, size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        const ssize_t k = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        out.append(buffer, static_cast<size_t>(k));
    }
    return out;
}

// A listener on a free loopback port and one client connected to it.
class TcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.set_port(0));
        port = local_port(listener.descriptor());
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        for (int fd : clients) close(fd);
    }

    // Connects a client and accepts it.
    tcp::connection accept_client() {
        const int fd = connect_client(port);
        EXPECT_GE(fd, 0);
        clients.push_back(fd);
        EXPECT_TRUE(wait_readable(listener.descriptor()));
        return tcp::connection(listener);
    }

    tcp listener;
    int port = 0;
    std::vector<int> clients;
};

TEST_F(TcpTest, ListenerIsNonBlockingAndPortInUseFails) {
    EXPECT_TRUE(fcntl(listener.descriptor(), F_GETFL) & O_NONBLOCK);
    tcp second;
    EXPECT_FALSE(second.set_port(port));
    EXPECT_LT(second.descriptor(), 0) << "a socket that cannot listen is not kept";
    tcp closed;
    EXPECT_EQ(closed.descriptor(), -1);
}

// A client socket from one loopback address to another; -1 when the
// connect fails.
int connect_between(const char* from, const char* to, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to, &b.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(TcpListener, ListensOnTheAddressGivenAndTellsPeersOfItsNetwork) {
    tcp on_one;
    ASSERT_TRUE(on_one.set_port(0, str("127.0.0.1")));
    const int port = local_port(on_one.descriptor());
    EXPECT_LT(connect_between("127.0.0.1", "127.0.0.2", port), 0) << "another local address is not listened on";
    // Loopback is 127.0.0.0/8: a peer from another of its addresses is inside.
    const int client = connect_between("127.0.0.9", "127.0.0.1", port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(wait_readable(on_one.descriptor()));
    tcp::connection accepted(on_one);
    EXPECT_EQ(text(accepted.remote()).rfind("127.0.0.9:", 0), 0u);
    EXPECT_TRUE(accepted.peer_in_local_network());
    close(client);
    EXPECT_FALSE(tcp::connection().peer_in_local_network()) << "no socket";

    for (const char* bad : {"localhost", "127.0.0", "::1", "127.0.0.1 "}) {
        tcp wrong;
        EXPECT_FALSE(wrong.set_port(0, str(bad))) << bad;
        EXPECT_EQ(wrong.descriptor(), -1) << bad;
    }
}

TEST_F(TcpTest, NoClientWaiting) {
    tcp::connection c(listener);
    EXPECT_EQ(c.descriptor(), -1);
    EXPECT_TRUE(c.remote().is_empty());
    EXPECT_TRUE(c.get_pdu().is_empty());
    tcp never_opened;
    tcp::connection d(never_opened);
    EXPECT_EQ(d.descriptor(), -1);
}

TEST_F(TcpTest, ExchangeMessages) {
    tcp::connection c = accept_client();
    ASSERT_GE(c.descriptor(), 0);
    const int client = clients.back();
    EXPECT_EQ(text(c.remote()), "127.0.0.1:" + std::to_string(local_port(client)));
    EXPECT_FALSE(fcntl(c.descriptor(), F_GETFL) & O_NONBLOCK);  // the accepted socket blocks

    const std::string request = "KEYS DOWN LPCP/1.1\r\nCSeq: 3\r\nKey: 5\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(wait_readable(c.descriptor()));
    EXPECT_EQ(text(c.get_pdu()), request);

    const std::string reply = "LPCP/1.1 200 Ok\r\nCSeq: 3\r\n\r\n";
    EXPECT_TRUE(c.send_pdu(make(reply)));
    EXPECT_EQ(read_exactly(client, reply.size()), reply);

    // 3000 bytes waiting come out as 2048 and then 952.
    const std::string block(3000, 'z');
    ASSERT_EQ(send(client, block.data(), block.size(), 0), 3000);
    int waiting = 0;
    while (ioctl(c.descriptor(), FIONREAD, &waiting) == 0 && waiting < 3000) ASSERT_TRUE(wait_readable(c.descriptor()));
    EXPECT_EQ(c.get_pdu().length(), 2048);
    EXPECT_EQ(c.get_pdu().length(), 952);

    // End of stream.
    shutdown(client, SHUT_WR);
    ASSERT_TRUE(wait_readable(c.descriptor()));
    EXPECT_TRUE(c.get_pdu().is_empty());
}

TEST_F(TcpTest, CopiesShareTheSocketClosedExactlyOnce) {
    int fd;
    {
        tcp::connection c = accept_client();
        fd = c.descriptor();
        ASSERT_TRUE(is_open(fd));
        {
            tcp::connection copy(c);
            EXPECT_EQ(copy.descriptor(), fd);
        }
        EXPECT_TRUE(is_open(fd));  // the copy's end leaves the socket open
    }
    EXPECT_FALSE(is_open(fd));  // the last handle closed it

    // Closing by hand, then losing the last handle, must not close the
    // descriptor number again: by then it belongs to another file.
    int reused;
    {
        tcp::connection c = accept_client();
        tcp::connection copy(c);
        const int own = c.descriptor();
        copy.close();
        EXPECT_EQ(c.descriptor(), -1);  // every handle sees the close
        reused = open("/dev/null", O_RDONLY);
        ASSERT_EQ(reused, own);
    }
    EXPECT_TRUE(is_open(reused));
    close(reused);
}

TEST_F(TcpTest, ConnectionKeepsItsListenerOpen) {
    std::optional<tcp> own(std::in_place);
    ASSERT_TRUE(own->set_port(0));
    const int listening = own->descriptor();
    const int fd = connect_client(local_port(listening));
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_TRUE(wait_readable(listening));
    {
        tcp::connection c(*own);
        ASSERT_GE(c.descriptor(), 0);
        {
            tcp copy(*own);
            own.reset();
            EXPECT_TRUE(is_open(listening));
        }
        EXPECT_TRUE(is_open(listening));  // held by the connection alone now
    }
    EXPECT_FALSE(is_open(listening));
}

TEST_F(TcpTest, SendAfterCloseLogsOnlyTheFirstLine) {
    tcp::connection c = accept_client();
    c.close();
    const int saved_level = log_level();
    set_log_level(1);
    log_buffer_clear();
    EXPECT_FALSE(c.send_pdu(make("SETTINGS PARM LPCP/1.1\r\nName: user_pass1\r\nValue: secret\r\n\r\n")));
    const std::string line = text(log_buffer_line(0));
    set_log_level(saved_level);
    EXPECT_EQ(line.rfind("[1]", 0), 0u) << line;
    EXPECT_NE(line.find("Could not set via TCP:\nSETTINGS PARM LPCP/1.1\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_TRUE(text(log_buffer_line(1)).empty());
}

TEST_F(TcpTest, SendToAPeerThatLeftFailsWithoutSignal) {
    tcp::connection c = accept_client();
    close(clients.back());
    clients.pop_back();
    bool failed = false;
    for (int i = 0; i < 100 && !failed; i++) failed = !c.send_pdu(make("LPCP/1.1 200 Ok\r\nCSeq: 1\r\n\r\n"));
    EXPECT_TRUE(failed);  // and the process was not killed by SIGPIPE
}

void on_signal(int) {}

// A large message is written whole although signals interrupt the writer
// while the peer is not reading.
TEST_F(TcpTest, SendIsWholeDespiteSignals) {
    tcp::connection c = accept_client();
    const int client = clients.back();

    struct sigaction action;
    struct sigaction saved;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;  // no SA_RESTART: blocked writes return early
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

    // A small send buffer, so that the writer blocks soon.
    const int small = 4096;
    setsockopt(c.descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    std::string message(1 << 20, '\0');
    for (size_t i = 0; i < message.size(); i++) message[i] = static_cast<char>(i * 7 + i / 251);

    const pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    std::string received;
    std::thread reader([&] {
        // Interrupt the writer a few times while it is blocked.
        for (int i = 0; i < 5 && !done; i++) {
            usleep(2000);
            pthread_kill(writer, SIGUSR1);
        }
        // Read up to the end of the stream, interrupting the writer now and
        // then while it is still writing.
        char buffer[65536];
        for (int round = 0;; round++) {
            if (round % 8 == 0 && !done) pthread_kill(writer, SIGUSR1);
            const ssize_t k = recv(client, buffer, sizeof buffer, 0);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            received.append(buffer, static_cast<size_t>(k));
        }
    });
    const bool sent = c.send_pdu(make(message));
    done = true;
    c.close();  // the end of the stream tells the reader that nothing more comes
    reader.join();
    sigaction(SIGUSR1, &saved, nullptr);

    EXPECT_TRUE(sent);
    ASSERT_EQ(received.size(), message.size());
    EXPECT_TRUE(received == message);
}

// Descriptors at or above FD_SETSIZE cannot be watched by select: such a
// connection is closed at once, and such a listener is not opened.
TEST_F(TcpTest, DescriptorBeyondSelectLimitIsRefused) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < FD_SETSIZE + 16) {
        rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, FD_SETSIZE + 16);
        if (raised.rlim_cur < FD_SETSIZE + 16 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot open descriptors beyond FD_SETSIZE";
    }
    const int client = connect_client(port);
    ASSERT_GE(client, 0);
    clients.push_back(client);
    ASSERT_TRUE(wait_readable(listener.descriptor()));

    // Take every free descriptor below the limit.
    std::vector<int> fillers;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= FD_SETSIZE - 1) break;
    }
    // The lowest free descriptor may still lie below the limit if one was
    // freed meanwhile; the test needs it at or above.
    const int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, FD_SETSIZE);
    close(probe);

    tcp::connection c(listener);
    EXPECT_EQ(c.descriptor(), -1);
    tcp high;
    EXPECT_FALSE(high.set_port(0));
    EXPECT_EQ(high.descriptor(), -1);
    // The refused descriptor was closed, not kept.
    const int again = open("/dev/null", O_RDONLY);
    EXPECT_EQ(again, probe);
    close(again);

    for (int fd : fillers) close(fd);
    if (limit.rlim_cur < FD_SETSIZE + 16) setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
