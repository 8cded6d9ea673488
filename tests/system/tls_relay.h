// A TLS-terminating relay for the system tests, made on GnuTLS, so that the
// phone's TLS meets another implementation: it listens on an address and
// port, takes TLS 1.0 connections with the suites the phone offers (RC4-SHA,
// RC4-MD5, DES-CBC3-SHA), opens one TCP connection to a target (a
// registrar's TCP listener) for each and passes the decrypted bytes to it and
// the target's bytes back encrypted. Its certificate is a fresh self-signed
// one made by the openssl command. Without GnuTLS's development files the
// relay cannot start (`available` is false) and its test skips.
//
// With `opens_handshake` set before `start` the roles turn: the relay
// passes over the phone's ClientHello and opens the handshake itself as a
// GnuTLS client, so that the phone's connection must answer as a server.
// The relay counts the handshakes that completed, keeps the fatal alert a
// failed one ended with, and counts the plain bytes it passed to the target.
//
// With `ends_with_close_notify` set, a target that ends its connection has
// the relay send close_notify before it closes; without, the relay closes
// the TCP connection bare, as a cut on the path would.
//
// In client role (`start_client`) it works the other way round: it takes
// plain TCP connections (curl's) and speaks TLS 1.0 to the target (the
// phone's HTTPS port), sending the client's bytes in records of at most
// `record_size` bytes and writing those records to the socket in pieces of
// at most `segment_size` bytes, so that records and TCP segments cut each
// other where a test wants.
#ifndef TESTS_SYSTEM_TLS_RELAY_H
#define TESTS_SYSTEM_TLS_RELAY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef HAVE_GNUTLS
#include <gnutls/gnutls.h>
#endif

namespace system_test {

class tls_relay {
public:
#ifdef HAVE_GNUTLS
    static constexpr bool available = true;
#else
    static constexpr bool available = false;
#endif

    ~tls_relay() { stop(); }

    // True once the listener is bound and the identity made; `folder` takes
    // the certificate and key files.
    bool start(const std::string& address, int& port, const std::string& target_address, int target_port,
               const std::string& folder) {
#ifdef HAVE_GNUTLS
        const std::string key = folder + "/relay_key.pem", certificate = folder + "/relay_cert.pem";
        const std::string make = "openssl req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=relay -keyout '" +
                                 key + "' -out '" + certificate + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return false;
        if (gnutls_global_init() < 0) return false;
        global = true;
        if (gnutls_certificate_allocate_credentials(&credentials) < 0) return false;
        if (gnutls_certificate_set_x509_key_file(credentials, certificate.c_str(), key.c_str(),
                                                 GNUTLS_X509_FMT_PEM) < 0)
            return false;
        return listen_on(address, port, target_address, target_port);
#else
        (void)address, (void)port, (void)target_address, (void)target_port, (void)folder;
        return false;
#endif
    }

    // Client role: plain TCP on the listener, TLS to the target in records
    // of `record_bytes` written in segments of `segment_bytes`.
    bool start_client(const std::string& address, int& port, const std::string& target_address, int target_port,
                      size_t record_bytes, size_t segment_bytes) {
#ifdef HAVE_GNUTLS
        client_role = true;
        record_size = record_bytes;
        segment_size = segment_bytes;
        if (gnutls_global_init() < 0) return false;
        global = true;
        if (gnutls_certificate_allocate_credentials(&credentials) < 0) return false;
        return listen_on(address, port, target_address, target_port);
#else
        (void)address, (void)port, (void)target_address, (void)target_port, (void)record_bytes, (void)segment_bytes;
        return false;
#endif
    }

    void stop() {
        running = false;
        if (acceptor.joinable()) acceptor.join();
        for (std::thread& t : connections)
            if (t.joinable()) t.join();
        connections.clear();
        if (listener >= 0) close(listener);
        listener = -1;
#ifdef HAVE_GNUTLS
        if (credentials) gnutls_certificate_free_credentials(credentials);
        credentials = nullptr;
        if (global) gnutls_global_deinit();
        global = false;
#endif
    }

    bool opens_handshake = false;
    bool ends_with_close_notify = false;

    // Connections whose handshake completed, and the cipher of the last one.
    int established() const { return handshakes; }
    // The description of the last fatal alert a handshake received; -1
    // while there was none.
    int alert_received() const { return alert; }
    // Bytes of the TLS side passed in the clear to the target.
    long forwarded() const { return forwarded_bytes; }
    std::string last_cipher() const {
        std::lock_guard<std::mutex> hold(lock);
        return cipher;
    }

private:
    static sockaddr_in make_address(const std::string& address, int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        return a;
    }

    bool listen_on(const std::string& address, int& port, const std::string& target_address, int target_port) {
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
        acceptor = std::thread([this] { accept_all(); });
        return true;
    }

    static bool write_all(int fd, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Reads exactly `size` bytes, waiting up to 10 s for each piece.
    static bool read_all(int fd, char* data, size_t size) {
        while (size > 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            const ssize_t n = read(fd, data, size);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Passes over the first record the phone sends: its own ClientHello.
    static bool skip_record(int fd) {
        unsigned char header[5];
        if (!read_all(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
        std::vector<char> body(static_cast<size_t>(header[3] << 8 | header[4]));
        return read_all(fd, body.data(), body.size());
    }

    void accept_all() {
        while (running) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            connections.emplace_back([this, client] { relay(client); });
        }
    }

    // One connection: the handshake, then both directions until either side
    // ends or the relay stops.
    void relay(int client) {
#ifdef HAVE_GNUTLS
        const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        gnutls_session_t session = nullptr;
        const bool ready =
            peer >= 0 && connect(peer, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
            (!opens_handshake || skip_record(client)) &&
            gnutls_init(&session, (opens_handshake || client_role) ? GNUTLS_CLIENT : GNUTLS_SERVER) >= 0 &&
            gnutls_priority_set_direct(session,
                                       "NONE:+VERS-TLS1.0:+ARCFOUR-128:+3DES-CBC:+SHA1:+MD5:+RSA:+COMP-NULL:"
                                       "+SIGN-ALL:%PROFILE_VERY_WEAK",
                                       nullptr) >= 0 &&
            gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) >= 0;
        if (ready) {
            gnutls_transport_set_int(session, client_role ? peer : client);
            if (client_role) {
                const int on = 1;
                setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                gnutls_transport_set_ptr(session, this_transport(peer));
                gnutls_transport_set_push_function(session, &tls_relay::push_in_segments);
            }
            gnutls_handshake_set_timeout(session, 10000);
            int result;
            do {
                result = gnutls_handshake(session);
            } while (result < 0 && gnutls_error_is_fatal(result) == 0);
            if (result == GNUTLS_E_FATAL_ALERT_RECEIVED) alert = static_cast<int>(gnutls_alert_get(session));
            if (result >= 0) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    cipher = gnutls_cipher_get_name(gnutls_cipher_get(session));
                }
                handshakes++;
                if (client_role)
                    pump(session, peer, client);
                else
                    pump(session, client, peer);
            }
        }
        if (session) gnutls_deinit(session);
        if (peer >= 0) close(peer);
#endif
        close(client);
    }

#ifdef HAVE_GNUTLS
    // The socket number travels as the transport pointer of the session.
    static gnutls_transport_ptr_t this_transport(int fd) {
        return reinterpret_cast<gnutls_transport_ptr_t>(static_cast<intptr_t>(fd));
    }
    // Client role: each write of the session leaves in segments of at most
    // `segment` bytes, a moment apart so that the receiver reads them apart.
    static inline thread_local size_t segment = 1 << 20;
    static ssize_t push_in_segments(gnutls_transport_ptr_t transport, const void* data, size_t size) {
        const int fd = static_cast<int>(reinterpret_cast<intptr_t>(transport));
        const char* bytes = static_cast<const char*>(data);
        for (size_t at = 0; at < size; at += segment) {
            if (!write_all(fd, bytes + at, std::min(segment, size - at))) return -1;
            if (at + segment < size) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return static_cast<ssize_t>(size);
    }

    // Both directions between the TLS side and the plain side. Plain bytes
    // go out in records of at most `record_size` bytes.
    void pump(gnutls_session_t session, int tls_side, int plain_side) {
        segment = segment_size;
        char buffer[16384];
        while (running) {
            if (gnutls_record_check_pending(session) == 0) {
                pollfd p[2] = {{tls_side, POLLIN, 0}, {plain_side, POLLIN, 0}};
                if (poll(p, 2, 50) <= 0) continue;
                if (p[1].revents) {
                    const ssize_t n = read(plain_side, buffer, sizeof buffer);
                    if (n <= 0) {
                        if (ends_with_close_notify) gnutls_bye(session, GNUTLS_SHUT_WR);
                        return;
                    }
                    for (size_t at = 0; at < static_cast<size_t>(n); at += record_size)
                        if (gnutls_record_send(session, buffer + at, std::min(record_size, static_cast<size_t>(n) - at)) < 0)
                            return;
                }
                if (!p[0].revents) continue;
            }
            const ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            if (n <= 0 || !write_all(plain_side, buffer, static_cast<size_t>(n))) return;
            forwarded_bytes += n;
        }
    }

    gnutls_certificate_credentials_t credentials = nullptr;
    bool global = false;
#endif

    bool client_role = false;
    size_t record_size = 16384;
    size_t segment_size = 1 << 20;
    sockaddr_in target{};
    int listener = -1;
    std::thread acceptor;
    std::vector<std::thread> connections;
    std::atomic<bool> running{true};
    std::atomic<int> handshakes{0};
    std::atomic<int> alert{-1};
    std::atomic<long> forwarded_bytes{0};
    mutable std::mutex lock;
    std::string cipher;
};

}  // namespace system_test

#endif
