// A TLS-terminating relay for the system tests, made of our own server-role
// engine: it listens on an address and port, takes TLS 1.0 connections,
// opens one TCP connection to a target (a registrar's TCP listener) for each
// and passes the decrypted bytes to it and the target's bytes back
// encrypted. Its certificate is a fresh self-signed one.
#ifndef TESTS_SYSTEM_TLS_RELAY_H
#define TESTS_SYSTEM_TLS_RELAY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "security/certificate_builder.h"
#include "security/rsa_key_coding.h"
#include "security/tls_connection.h"

namespace system_test {

class tls_relay {
public:
    ~tls_relay() { stop(); }

    // True once the listener is bound and the identity made.
    bool start(const std::string& address, int& port, const std::string& target_address, int target_port) {
        if (rsa_generate_key(1024, identity.key) != 1) return false;
        identity.certificate = self_signed_certificate(identity.key, str(address.c_str()), str("relay"));
        if (identity.certificate.is_empty()) return false;
        target = make_address(target_address, target_port);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return false;
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = make_address(address, 0);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        worker = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        running = false;
        if (worker.joinable()) worker.join();
        for (const auto& p : pairs) {
            close(p->client);
            close(p->peer);
        }
        pairs.clear();
        if (listener >= 0) close(listener);
        listener = -1;
    }

    // Connections whose handshake completed, and the suite of the last one.
    int established() const { return handshakes; }
    int last_suite() const { return suite; }

private:
    struct pair {
        int client = -1;
        int peer = -1;
        std::unique_ptr<tls_connection> tls;
        bool counted = false;
        bool done = false;
    };

    static sockaddr_in make_address(const std::string& address, int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        return a;
    }

    static void write_all(int fd, const str& bytes) {
        int at = 0;
        while (at < bytes.length()) {
            const ssize_t n = ::send(fd, bytes.data() + at, static_cast<size_t>(bytes.length() - at), MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<int>(n);
        }
    }

    // Reads what one side has; false (and the pair done) at its end.
    static bool read_some(pair& p, int fd, char* buffer, size_t size, str& bytes) {
        const ssize_t n = read(fd, buffer, size);
        if (n <= 0) {
            p.done = true;
            return false;
        }
        bytes = str(buffer, static_cast<int>(n));
        return true;
    }

    void run() {
        char buffer[16384];
        while (running) {
            std::vector<pollfd> polled{{listener, POLLIN, 0}};
            for (const auto& p : pairs) {
                polled.push_back({p->done ? -1 : p->client, POLLIN, 0});
                polled.push_back({p->done ? -1 : p->peer, POLLIN, 0});
            }
            if (poll(polled.data(), polled.size(), 50) <= 0) continue;
            if (polled[0].revents & POLLIN) accept_one();
            for (size_t i = 0; i < pairs.size() && 1 + 2 * i + 1 < polled.size(); i++) {
                pair& p = *pairs[i];
                str bytes;
                if (polled[1 + 2 * i].revents) {
                    if (!read_some(p, p.client, buffer, sizeof buffer, bytes)) continue;
                    p.tls->receive(bytes);
                    write_all(p.client, p.tls->take_output());
                    write_all(p.peer, p.tls->take_received());
                    if (p.tls->established() && !p.counted) {
                        p.counted = true;
                        suite = p.tls->suite() ? p.tls->suite()->number : 0;
                        handshakes++;
                    }
                    if (p.tls->failed()) p.done = true;
                }
                if (polled[2 + 2 * i].revents) {
                    if (!read_some(p, p.peer, buffer, sizeof buffer, bytes)) continue;
                    p.tls->send(bytes);
                    write_all(p.client, p.tls->take_output());
                }
            }
        }
    }

    void accept_one() {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peer < 0 || connect(peer, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            close(client);
            if (peer >= 0) close(peer);
            return;
        }
        auto p = std::make_unique<pair>();
        p->client = client;
        p->peer = peer;
        p->tls = std::make_unique<tls_connection>(0, &identity);
        pairs.push_back(std::move(p));
    }

    tls_identity identity;
    sockaddr_in target{};
    int listener = -1;
    std::thread worker;
    std::atomic<bool> running{true};
    std::vector<std::unique_ptr<pair>> pairs;
    std::atomic<int> handshakes{0};
    std::atomic<int> suite{0};
};

}  // namespace system_test

#endif
