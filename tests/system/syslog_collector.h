// A syslog collector for system tests: a UDP socket on port 514 that keeps
// the datagrams the phone's log lines arrive in.
#ifndef TESTS_SYSTEM_SYSLOG_COLLECTOR_H
#define TESTS_SYSTEM_SYSLOG_COLLECTOR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace system_test {

class syslog_listener {
public:
    syslog_listener() = default;
    ~syslog_listener() {
        if (fd >= 0) close(fd);
    }
    syslog_listener(const syslog_listener&) = delete;
    syslog_listener& operator=(const syslog_listener&) = delete;

    // Port 514 of a loopback address of its own, so that runs side by side
    // do not meet.
    bool open_port() {
        const unsigned n = static_cast<unsigned>(getpid());
        return open_port("127.51." + std::to_string((n / 254) % 256) + "." + std::to_string(n % 254 + 1));
    }

    // Port 514 of the given address, in the network namespace of the
    // calling thread.
    bool open_port(const std::string& listen_address) {
        address = listen_address;
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(514);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    // Datagrams until one contains `part` (kept in `received`); false when
    // none does within the time.
    bool wait_for(const std::string& part, std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0) continue;
            received.emplace_back(buffer, static_cast<size_t>(n));
            if (received.back().find(part) != std::string::npos) return true;
        }
    }

    // The first line received so far that contains `part`; empty when none.
    std::string line_with(const std::string& part) const {
        for (const std::string& d : received)
            if (d.find(part) != std::string::npos) return d;
        return std::string();
    }

    // Every line received so far, one a line, for failure messages.
    std::string all() const {
        std::string out;
        for (const std::string& d : received) out += d + "\n";
        return out;
    }

    std::string address;
    std::vector<std::string> received;

private:
    int fd = -1;
};

}  // namespace system_test

#endif
