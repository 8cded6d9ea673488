// A UDP hop of a system test between the phone and a server (kamailio): it
// passes every datagram both ways, except that it loses the first datagram
// toward the server that the test's rule picks (the first REGISTER that
// removes a binding, say). The phone sends to its front socket, the server
// sees the hop's back socket; answers go to where the phone's last datagram
// came from. A thread of its own relays; bound in the network namespace of
// the thread that opens it.
#ifndef TESTS_SYSTEM_LOSSY_UDP_HOP_H
#define TESTS_SYSTEM_LOSSY_UDP_HOP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace system_test {

class lossy_udp_hop {
public:
    ~lossy_udp_hop() {
        stopping = true;
        if (worker.joinable()) worker.join();
        for (int fd : {front, back})
            if (fd >= 0) close(fd);
    }

    // Opens both sockets on `address` (the front on a free port, `port`)
    // toward server_host:server_port; `lose` picks the datagram to lose.
    bool open(const std::string& address, const std::string& server_host, int server_port,
              std::function<bool(const std::string&)> lose) {
        host = address;
        rule = std::move(lose);
        server = socket_address(server_host, server_port);
        int back_port = 0;
        front = bound(address, port);
        back = bound(address, back_port);
        if (front < 0 || back < 0) return false;
        worker = std::thread([this] { run(); });
        return true;
    }

    // The first REGISTER that removes a binding (Expires 0).
    static bool removal(const std::string& datagram) {
        return datagram.compare(0, 9, "REGISTER ") == 0 && datagram.find("\r\nExpires: 0\r\n") != std::string::npos;
    }

    std::string host;
    int port = 0;
    std::atomic<int> lost{0};

private:
    static sockaddr_in socket_address(const std::string& h, int p) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        inet_pton(AF_INET, h.c_str(), &a.sin_addr);
        return a;
    }
    static int bound(const std::string& h, int& p) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = socket_address(h, 0);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        p = ntohs(a.sin_port);
        return fd;
    }
    void run() {
        sockaddr_in phone{};
        bool known = false;
        char buffer[65536];
        while (!stopping) {
            pollfd p[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(front, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    phone = from;
                    known = true;
                    if (lost == 0 && rule && rule(std::string(buffer, static_cast<size_t>(n))))
                        lost++;
                    else
                        sendto(back, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&server),
                               sizeof server);
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = recv(back, buffer, sizeof buffer, 0);
                if (n > 0 && known)
                    sendto(front, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&phone),
                           sizeof phone);
            }
        }
    }

    std::function<bool(const std::string&)> rule;
    sockaddr_in server{};
    int front = -1, back = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
};

}  // namespace system_test

#endif
