// A phone of the application for the benchmarks: accepted on loopback from
// a listener of the benchmark, started and past its settings load, with the
// daemon's end of the connection.
#ifndef BENCH_BENCH_PHONE_H
#define BENCH_BENCH_PHONE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/phone.h"

// A phone accepted on loopback from a listener of the benchmark, started and
// past its settings load, with the daemon's end of the connection.
class bench_phone {
public:
    bench_phone() {
        if (!listener.set_port(0)) fail("cannot open a listening socket");
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener.descriptor(), reinterpret_cast<sockaddr*>(&a), &len);
        daemon_fd = socket(AF_INET, SOCK_STREAM, 0);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(daemon_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("cannot connect");
        pollfd p{listener.descriptor(), POLLIN, 0};
        poll(&p, 1, 5000);
        owned = std::make_unique<phone>(listener);
        if (owned->connection.descriptor() < 0) fail("cannot accept");
        // As the main loop does for every daemon it accepts.
        const int one = 1;
        setsockopt(owned->connection.descriptor(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        phones.push_front(owned.get());
        current_phone = phones.begin();
        owned->start();
        owned->receive_lpcp(str("SETTINGS INFO LPCP/1.1\r\nCSeq: 1\r\n\r\nSETTINGS END LPCP/1.1\r\nCSeq: 2\r\n\r\n"));
        current_phone = list_phonep::iterator();
        drain();
    }
    bench_phone(const bench_phone&) = delete;
    bench_phone& operator=(const bench_phone&) = delete;
    ~bench_phone() {
        phones.pop_front();
        current_phone = list_phonep::iterator();
        owned.reset();
        close(daemon_fd);
    }

    // Everything the phone has written so far; the number of answers in it.
    int drain() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(daemon_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        static const std::string answer = "LPCP/1.1 200 Ok\r\n";
        int answers = 0;
        size_t keep_from = 0;
        for (size_t at = received.find(answer); at != std::string::npos; at = received.find(answer, at + 1)) {
            answers++;
            keep_from = at + answer.size();
        }
        // Keep a tail that may hold the start of an answer.
        if (received.size() - keep_from > answer.size()) keep_from = received.size() - answer.size();
        received.erase(0, keep_from);
        return answers;
    }

    phone& the_phone() { return *owned; }
    int daemon() const { return daemon_fd; }

private:
    static void fail(const char* what) {
        std::fprintf(stderr, "benchmark phone: %s\n", what);
        std::exit(1);
    }

    tcp listener;
    int daemon_fd = -1;
    std::unique_ptr<phone> owned;
    std::string received;
};


#endif
