// Sockets of a test on the loopback interface.
#ifndef TESTS_SUPPORT_LOOPBACK_H
#define TESTS_SUPPORT_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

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

// A TCP connection to a loopback port; -1 when it is refused.
inline int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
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
// 25 ms for about five seconds: a server just started is listening.
inline bool await_loopback_listener(int port) {
    for (int i = 0; i < 200; i++) {
        const int probe = connect_loopback(port);
        if (probe >= 0) {
            close(probe);
            return true;
        }
        usleep(25000);
    }
    return false;
}

// A TCP port on loopback that nothing listens on right now.
inline int free_port() {
    int port = -1;
    const int fd = loopback_socket(SOCK_STREAM, port);
    if (fd >= 0) close(fd);
    return port;
}

}  // namespace test_support

#endif
