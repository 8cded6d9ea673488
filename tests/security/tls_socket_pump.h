// Real TLS peers for the interoperability tests: a peer program run as a
// child with its standard input and output on pipes, and pumps that carry
// the bytes between a loopback socket and one of our connections (which has
// no socket of its own).
#ifndef TESTS_SECURITY_TLS_SOCKET_PUMP_H
#define TESTS_SECURITY_TLS_SOCKET_PUMP_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto_test_support.h"
#include "security/tls_connection.h"
#include "support/loopback.h"
#include "support/peer_program.h"

namespace crypto_test {

using test_support::peer_program;
using test_support::program_installed;

// Moves the connection's output to the socket; false when writing fails.
inline bool flush_to(int fd, tls_connection& c) {
    const std::string out = text(c.take_output());
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Feeds what the socket holds to the connection; false once it is closed.
inline bool feed_from(int fd, tls_connection& c) {
    char buffer[16384];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    c.receive(str(buffer, static_cast<int>(n)));
    return true;
}

// Our server on `listener` for a peer client program: every accepted
// connection gets a fresh server connection made by `make`, and what it
// decrypts is echoed back. Ends when the peer's output ends (or after
// `ms`); the peer's input is closed once its output shows `close_after`.
// The connections are kept for the test to look at.
inline std::vector<std::unique_ptr<tls_connection>> serve_peer(int listener, peer_program& peer,
                                                               const std::function<tls_connection*()>& make,
                                                               const std::string& close_after, int ms = 8000) {
    std::vector<std::unique_ptr<tls_connection>> done;
    std::unique_ptr<tls_connection> current;
    int fd = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool peer_open = true;
    while (peer_open && std::chrono::steady_clock::now() < until) {
        pollfd p[3] = {{listener, POLLIN, 0}, {fd, POLLIN, 0}, {peer.stdout_fd, POLLIN, 0}};
        poll(p, 3, 50);
        if (p[0].revents & POLLIN) {
            if (fd >= 0) close(fd);
            if (current) done.push_back(std::move(current));
            fd = accept(listener, nullptr, nullptr);
            current.reset(make());
        }
        if (fd >= 0 && (p[1].revents & (POLLIN | POLLHUP))) {
            const bool open = feed_from(fd, *current);
            const str plain = current->take_received();
            if (!plain.is_empty()) current->send(plain);
            flush_to(fd, *current);
            if (!open || current->failed() || current->closed()) {
                close(fd);
                fd = -1;
            }
        }
        peer_open = peer.collect();
        if (peer.output.find(close_after) != std::string::npos) peer.close_stdin();
    }
    if (fd >= 0) close(fd);
    if (current) done.push_back(std::move(current));
    return done;
}

// A peer client program (its arguments with "PORT" standing for the port)
// against connections of ours made by `make` on a fresh loopback listener;
// the peer's input is `input`, closed once its output shows `close_after`.
// Our connections; the peer's output in `peer_output`.
inline std::vector<std::unique_ptr<tls_connection>> serve_peer_program(std::vector<std::string> arguments,
                                                                       const std::function<tls_connection*()>& make,
                                                                       const std::string& input,
                                                                       const std::string& close_after,
                                                                       std::string& peer_output) {
    int port = -1;
    const int listener = test_support::loopback_socket(SOCK_STREAM, port);
    if (listener < 0) return {};
    for (std::string& a : arguments) {
        const size_t at = a.find("PORT");
        if (at != std::string::npos) a.replace(at, 4, std::to_string(port));
    }
    peer_program client;
    if (!client.start(arguments, input, false)) {
        close(listener);
        return {};
    }
    auto connections = serve_peer(listener, client, make, close_after);
    close(listener);
    client.close_stdin();
    client.finish();
    peer_output = client.output;
    return connections;
}

// The same against server connections of ours, with weak suites allowed or
// not.
inline std::vector<std::unique_ptr<tls_connection>> serve_peer_client(std::vector<std::string> arguments,
                                                                      const tls_identity* identity, bool allow_weak,
                                                                      const std::string& input,
                                                                      const std::string& close_after,
                                                                      std::string& peer_output) {
    return serve_peer_program(
        std::move(arguments),
        [identity, allow_weak] {
            auto* c = new tls_connection(0, identity);
            c->allow_weak_suites = allow_weak;
            return c;
        },
        input, close_after, peer_output);
}

// Our client `c` on a connection to the loopback `port`: sends `data` and
// pumps until `expected` bytes came back, the connection failed or closed,
// or `ms` passed. What came back.
inline std::string client_exchange(int port, tls_connection& c, const std::string& data, size_t expected,
                                   int ms = 5000) {
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; i++) {
        fd = test_support::connect_loopback(port);
        if (fd < 0) usleep(50000);
    }
    if (fd < 0) return std::string();
    std::string got;
    c.send(bytes(data));
    flush_to(fd, c);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < expected && !c.failed() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const bool open = feed_from(fd, c);
        got += text(c.take_received());
        flush_to(fd, c);
        if (!open) break;
    }
    close(fd);
    return got;
}

}  // namespace crypto_test

#endif
