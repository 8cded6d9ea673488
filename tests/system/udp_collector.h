// A UDP socket of a system test that keeps every datagram sent to it, with
// the time it arrived, read by a thread of its own. Bound in the network
// namespace of the thread that opens it.
#ifndef TESTS_SYSTEM_UDP_COLLECTOR_H
#define TESTS_SYSTEM_UDP_COLLECTOR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/lid_process.h"

namespace system_test {

// A UDP socket whose datagrams a thread of its own collects with their
// arrival times; it never answers.
class udp_collector {
public:
    struct datagram {
        clock_type::time_point when;
        std::string bytes;
    };

    ~udp_collector() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) close(fd);
    }

    bool open(const std::string& address_text, int wanted_port) {
        address = address_text;
        port = wanted_port;
        fd = bind_udp(address, port);
        if (fd < 0) return false;
        worker = std::thread([this] { run(); });
        return true;
    }

    // The datagrams so far that contain every one of `parts`.
    std::vector<datagram> with_all(const std::vector<std::string>& parts) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<datagram> out;
        for (const datagram& d : received) {
            bool all = true;
            for (const std::string& part : parts) all = all && d.bytes.find(part) != std::string::npos;
            if (all) out.push_back(d);
        }
        return out;
    }
    // The datagrams so far that contain `part` (all of them for "").
    std::vector<datagram> with(const std::string& part) { return with_all({part}); }

    // True once `count` datagrams contain every one of `parts`; false when
    // they do not come within the time.
    bool wait_for_all(const std::vector<std::string>& parts, size_t count, std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        while (with_all(parts).size() < count) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    bool wait_for(const std::string& part, size_t count, std::chrono::milliseconds within) {
        return wait_for_all({part}, count, within);
    }

    // Sends one datagram from this socket; false when it did not leave whole.
    bool send_to(const std::string& host, int to_port, const std::string& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(bytes.size());
    }

    std::string address;
    int port = -1;

private:
    void run() {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[65536];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back({clock_type::now(), std::string(buffer, static_cast<size_t>(n))});
        }
    }

    int fd = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<datagram> received;
};

}  // namespace system_test

#endif
