// A TCP listener of a system test on an address and port of its own that
// only counts the connections made to it (a thread of its own accepts them
// and holds them open until it ends): where a test shows that nothing
// connects to a host.
#ifndef TESTS_SYSTEM_CONNECTION_COUNTER_H
#define TESTS_SYSTEM_CONNECTION_COUNTER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace system_test {

class connection_counter {
public:
    ~connection_counter() {
        stopping = true;
        if (worker.joinable()) worker.join();
        for (const int fd : accepted) close(fd);
        if (fd >= 0) close(fd);
    }
    // Listens on address:port; false when it cannot.
    bool open(const std::string& address, int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) return false;
        worker = std::thread([this] {
            while (!stopping) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const int c = accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                accepted.push_back(c);
                connections++;
            }
        });
        return true;
    }
    // The connections accepted so far.
    std::atomic<int> connections{0};

private:
    int fd = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::vector<int> accepted;
};

}  // namespace system_test

#endif
