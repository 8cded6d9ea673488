// The daemon's TFTP client in the test's process, against a server that the
// test plays on port 69. The test moves its process into a network namespace
// of its own (root only; it skips otherwise), so that port 69 is free.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board/board_fixture.h"
#include "lid/core/tftp_client.h"

namespace {

// Turns an empty str into an empty string without calling data() on it, so the tests can compare a
// failed fetch with "".
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }
// Encodes a 16-bit field with its high byte first, as TFTP sends opcodes, block numbers and error
// codes: word(3) gives the bytes 00 03.
std::string word(int n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }

// Returns a bound loopback socket that the caller must close, or -1. Port 0 lets the kernel pick a
// free one. A socket that fails to bind is closed here, so a failure leaks no descriptor.
int udp_on(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

struct datagram {
    std::string bytes;
    sockaddr_in from{};
};

// Gives up after `ms`, which keeps a silent client from hanging the server thread. On false,
// out.bytes keeps its old value. `from` is where an answer must go.
bool receive(int fd, datagram& out, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buffer[1024];
    socklen_t length = sizeof out.from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&out.from), &length);
    if (n < 0) return false;
    out.bytes.assign(buffer, static_cast<size_t>(n));
    return true;
}

void send_to(int fd, const std::string& bytes, const sockaddr_in& to) {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

class TftpClient : public board_fixture {
protected:
    void SetUp() override {
        // This has to come before any socket is opened, because a socket stays in the namespace it
        // was created in. Threads started later inherit the new namespace.
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
        // The new namespace's loopback starts down.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0);
        // The flags are read first and only IFF_UP is added, because SIOCSIFFLAGS replaces the
        // whole set.
        request.ifr_flags |= IFF_UP;
        ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0);
        close(fd);
        board_fixture::SetUp();
        // Requests arrive on port 69, while the answers leave from a second socket, so the client
        // has to follow the port that the transfer comes from.
        server = udp_on(69);
        transfer = udp_on(0);
        ASSERT_GE(server, 0);
        ASSERT_GE(transfer, 0);
    }
    // Runs even when SetUp skipped or failed halfway, so each descriptor is checked against its
    // initial -1 before it is closed.
    void TearDown() override {
        if (server >= 0) close(server);
        if (transfer >= 0) close(transfer);
        tftp_timer.clear();
        if (!dir.empty()) board_fixture::TearDown();
    }

    // Fetches with GetTFTPFile (at most `limit` bytes) while `serve` plays the server in a thread.
    std::string fetch(const char* url, const char* server_setting, const std::function<void()>& serve,
                      int limit = 1 << 20) {
        // GetTFTPFile occupies this thread until the transfer ends, so the server needs its own.
        // The join comes before the return, so a test can read what `serve` captured by reference
        // without a race.
        std::thread peer(serve);
        const str file = GetTFTPFile(url, server_setting, 0, limit);
        peer.join();
        return text(file);
    }

    int server = -1;
    int transfer = -1;
};

TEST_F(TftpClient, RequestNamesTheFileAfterTheFirstSlashFromPort69OfTheServer) {
    struct row {
        const char* url;
        const char* server;
        const char* file;
    };
    const row rows[] = {
        {"tftp://10.0.0.2/cfg/phone.cfg", "127.0.0.1:2000", "cfg/phone.cfg"},
        {"tftp://10.0.0.2", "127.0.0.1", "drux710.cnf"},
        {"tftp://10.0.0.2/", "127.0.0.1", "drux710.cnf"},
        {"10.0.0.2/a/b", "127.0.0.1", "a/b"},
    };
    // The local port is stepped before each request and stays within 4900 to 4909: the first fetch
    // uses 4901 and the tenth wraps to 4900.
    tftp_port_number = 4900;
    std::vector<int> ports;
    for (int n = 0; n < 10; n++) {
        const row& r = rows[n % 4];
        datagram request;
        const std::string got = fetch(r.url, r.server, [&] {
            if (!receive(server, request)) return;
            // Error 1 ends the fetch at once with an empty result. The closing zero is built as
            // std::string(1, '\0') because a "\0" literal would append nothing.
            send_to(transfer, word(5) + word(1) + "File not found" + std::string(1, '\0'), request.from);
        });
        EXPECT_EQ(got, "");
        EXPECT_EQ(request.bytes, word(1) + r.file + std::string(1, '\0') + "octet" + std::string(1, '\0'));
        ports.push_back(ntohs(request.from.sin_port));
    }
    EXPECT_EQ(ports, (std::vector<int>{4901, 4902, 4903, 4904, 4905, 4906, 4907, 4908, 4909, 4900}));
}

TEST_F(TftpClient, BlocksAreAcknowledgedInOrderUntilAShortOne) {
    // 100 fits in one short block, 1500 ends with a short block of 476 bytes, and 1024 fills two
    // blocks exactly, so an empty third one must mark its end.
    for (const size_t size : {size_t{100}, size_t{1024}, size_t{1500}}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; i++) content[i] = static_cast<char>(i * 7);
        std::vector<std::string> acks;
        const std::string got = fetch("tftp://x/f", "127.0.0.1", [&] {
            datagram request;
            if (!receive(server, request)) return;
            // A block ahead of its turn is dropped without an answer.
            send_to(transfer, word(3) + word(2) + content.substr(0, 10), request.from);
            // For 1024 the count is 1024 / 512 + 1 = 3, and the last substr starts at the very end
            // of the content, which is allowed and gives an empty block.
            for (size_t block = 1; block <= size / 512 + 1; block++) {
                send_to(transfer, word(3) + word(static_cast<int>(block)) + content.substr((block - 1) * 512, 512),
                        request.from);
                datagram ack;
                if (!receive(transfer, ack)) return;
                acks.push_back(ack.bytes);
            }
        });
        EXPECT_EQ(got, content) << size;
        std::vector<std::string> expected;
        for (size_t block = 1; block <= size / 512 + 1; block++) expected.push_back(word(4) + word(static_cast<int>(block)));
        // An answer to the early block 2 would be queued ahead of the others and shift this list.
        EXPECT_EQ(acks, expected) << size;
    }
}

TEST_F(TftpClient, FileLargerThanTheBoundEndsWithAnError) {
    datagram error;
    const std::string got = fetch("tftp://x/f", "127.0.0.1", [&] {
        datagram request;
        if (!receive(server, request)) return;
        send_to(transfer, word(3) + word(1) + std::string(512, 'a'), request.from);
        datagram ack;
        if (!receive(transfer, ack)) return;
        // The first 512 bytes fit within the limit of 1000; this block brings the total to 1024,
        // so an error is expected in place of its acknowledgement.
        send_to(transfer, word(3) + word(2) + std::string(512, 'b'), request.from);
        receive(transfer, error);
    }, 1000);
    EXPECT_EQ(got, "");
    // Only the opcode and error code are compared, leaving the message text free. If no error
    // came, substr of the empty string yields "" and the check fails.
    EXPECT_EQ(error.bytes.substr(0, 4), word(5) + word(3));
}

// Without a bound on the file's size nothing is asked for.
TEST_F(TftpClient, WithoutASizeBoundNothingIsRequested) {
    for (const int limit : {0, -1}) {
        bool asked = false;
        EXPECT_EQ(fetch("tftp://x/f", "127.0.0.1", [&] {
            datagram request;
            // The passing case waits out this whole timeout, hence 300 ms instead of the default
            // two seconds.
            asked = receive(server, request, 300);
        }, limit), "");
        EXPECT_FALSE(asked) << limit;
    }
}

}  // namespace
