// Sockets of a test on the loopback interface.
#ifndef TESTS_SUPPORT_LOOPBACK_H
#define TESTS_SUPPORT_LOOPBACK_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace test_support {

// A socket of the given type bound to a free loopback port (TCP: listening),
// and that port; -1 on failure.
inline int loopback_socket(int type, int& port) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    if (type == SOCK_STREAM) listen(fd, 8);
    return fd;
}

// A TCP connection to a loopback port, from the given loopback source
// address when one is named (127.0.0.2 stands for a second host), with a
// receive buffer of that size when one is given (set before the connect, so
// that the window offered is that small: 1 gives the kernel's smallest, a
// peer that never reads); -1 when it is refused.
inline int connect_loopback(int port, const char* source = nullptr, int receive_buffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once a TCP connection to the loopback port succeeds, trying every
// 25 ms: a server just started is listening. False once `starting` says
// the server is no longer on its way (its program ended), or after a
// minute: a loaded machine may take seconds to start an interpreter.
inline bool await_loopback_listener(int port, const std::function<bool()>& starting = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const int probe = connect_loopback(port);
        if (probe >= 0) {
            close(probe);
            return true;
        }
        if ((starting && !starting()) || std::chrono::steady_clock::now() > deadline) return false;
        usleep(25000);
    }
}

// Whether a socket of the type binds to the port on every address.
inline bool port_bindable(int type, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return bound;
}

// The first of `count` ports in a row, TCP and UDP, that nothing uses
// right now and that no other test program is handed while this one runs.
// The ports come from below the kernel's ephemeral range, so that no
// outgoing connection of a parallel test takes one between this call and
// the bind of the program given it; each is reserved by a lock on a file of
// its own, held until this program exits. -1 when none is found.
inline int free_ports(int count) {
    static const char* const folder = "/tmp/phone-test-ports";
    static std::mt19937 random(static_cast<unsigned>(getpid()) * 2654435761u ^
                               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    mkdir(folder, 0777);
    std::vector<int> locks;
    const auto release = [&locks] {
        for (const int lock : locks) close(lock);
        locks.clear();
    };
    for (int attempt = 0; attempt < 2000; attempt++) {
        const int first = 12000 + static_cast<int>(random() % 8000);
        bool usable = true;
        for (int port = first; port < first + count; port++) {
            const std::string path = std::string(folder) + "/" + std::to_string(port);
            const int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (lock < 0) break;
            locks.push_back(lock);
            usable = flock(lock, LOCK_EX | LOCK_NB) == 0 && port_bindable(SOCK_STREAM, port) &&
                    port_bindable(SOCK_DGRAM, port);
            if (!usable) break;
        }
        if (usable && locks.size() == static_cast<size_t>(count)) return first;  // the locks stay open
        release();
    }
    return -1;
}

inline int free_port() { return free_ports(1); }

// A SIP port for the phone: it listens there and, for its multicast
// tunnel, on the port after it, so both are reserved.
inline int free_sip_port() { return free_ports(2); }

// The first of sipp's media ports (-mp): it binds the audio RTP port there
// and the video RTP port two above it, so four are reserved.
inline int free_media_ports() { return free_ports(4); }

}  // namespace test_support

#endif
