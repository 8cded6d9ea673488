// The handshake messages of both roles, for tls_connection only: each
// handler reads one complete message (its 4-byte header included) that came
// in its turn, sends what answers it and says what comes next.
#ifndef SECURITY_TLS_HANDSHAKE_H
#define SECURITY_TLS_HANDSHAKE_H

#include "foundation/str.h"

class tls_connection;

namespace tls_message {
const int hello_request = 0;
const int client_hello = 1;
const int server_hello = 2;
const int certificate = 11;
const int server_key_exchange = 12;
const int certificate_request = 13;
const int server_hello_done = 14;
const int client_key_exchange = 16;
const int finished = 20;
}  // namespace tls_message

struct tls_handshake {
    // Client role.
    static void send_client_hello(tls_connection& c);
    static void on_server_hello(tls_connection& c, const str& message);
    static void on_certificate(tls_connection& c, const str& message);
    static void on_server_key_exchange(tls_connection& c, const str& message);
    static void on_certificate_request(tls_connection& c, const str& message);
    static void on_server_hello_done(tls_connection& c, const str& message);
    // Server role.
    static void on_client_hello(tls_connection& c, const str& message);
    static void on_client_key_exchange(tls_connection& c, const str& message);

    // 32 bytes: the time in seconds (4 bytes, big-endian), then 28 random
    // bytes; empty when no random bytes could be drawn.
    static str hello_random();
};

#endif
