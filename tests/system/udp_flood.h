// A host of the LAN that floods a UDP port: a thread of its own sends the
// datagrams a function makes (the n-th for each n) at a steady rate from one
// socket, and counts the answers that come back, which it does not keep, so
// that a flood of large requests costs the test no memory. Bound in the
// network namespace of the thread that starts it.
#ifndef TESTS_SYSTEM_UDP_FLOOD_H
#define TESTS_SYSTEM_UDP_FLOOD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "system/lid_process.h"

namespace system_test {

class udp_flood {
public:
    ~udp_flood() { stop(); }

    // Starts sending make(0), make(1), ... from `source` (an address of the
    // loopback net; the port is `port` once bound, before the first make) to
    // 127.0.0.1:to_port, `per_second` of them a second, until stop. False
    // when the socket could not be bound.
    bool start(const std::string& source, int to_port, int per_second, std::function<std::string(int)> make) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        socklen_t length = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return false;
        port = ntohs(a.sin_port);
        // Large answers come back faster than a small buffer is read.
        const int buffer = 4 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(to_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        worker = std::thread([this, to, per_second, make] { run(to, per_second, make); });
        return true;
    }

    void stop() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // Datagrams sent, and answers received, so far.
    int sent() const { return sent_count; }
    int answered() const { return answer_count; }
    int port = -1;  // the flood's own port
    // When above 0: datagrams sent and not answered yet at most, set before
    // start.
    int window = 0;

    // Waits until `count` more answers than `since` came; false when they
    // did not within the time.
    bool wait_answers(int since, int count, std::chrono::milliseconds within) const {
        const auto deadline = clock_type::now() + within;
        while (answer_count < since + count) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    void run(sockaddr_in to, int per_second, const std::function<std::string(int)>& make) {
        const auto step = std::chrono::microseconds(1000000 / (per_second > 0 ? per_second : 1));
        auto next = clock_type::now();
        for (int n = 0; !stopping; n++) {
            const std::string bytes = make(n);
            if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(bytes.size()))
                sent_count++;
            next += step;
            // Answers are read while waiting for the next send. No more than
            // `window` wait for their answer (one unanswered for 200 ms counts
            // as lost), so that the flood goes no faster than the receiver
            // works and nothing else waits behind it in a queue.
            const auto patience = clock_type::now() + std::chrono::milliseconds(200);
            for (;;) {
                const auto now = clock_type::now();
                const bool held = window > 0 && sent_count - answer_count - lost >= window;
                if (held && now >= patience) {
                    lost++;
                    continue;
                }
                const auto until = held ? patience : next;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) > 0) {
                    char buffer[65536];
                    if (recv(fd, buffer, sizeof buffer, 0) > 0) answer_count++;
                } else if (!held) {
                    break;
                }
            }
        }
    }

    int fd = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<int> sent_count{0};
    std::atomic<int> answer_count{0};
    int lost = 0;  // sent, and taken as lost once they waited too long
};

// The n-th OPTIONS of a flood of large requests from `from` to the phone at
// `phone` (each host:port), some 31 KB: a Call-ID, a From tag and a branch
// of about 10 KB each, all of its own, which the phone's answer echoes, so
// that its stores of received requests and of its answers turn over within
// a few hundred of them.
inline std::string large_options(int n, const std::string& from, const std::string& phone) {
    const std::string id = std::to_string(n) + "-";
    return "OPTIONS sip:201@" + phone + " SIP/2.0\r\nVia: SIP/2.0/UDP " + from + ";branch=z9hG4bK-" + id +
           std::string(10000, 'b') + "\r\nFrom: <sip:flood@" + from + ">;tag=" + id + std::string(10000, 't') +
           "\r\nTo: <sip:201@" + phone + ">\r\nCall-ID: " + id + std::string(10000, 'c') +
           "@flood\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace system_test

#endif
