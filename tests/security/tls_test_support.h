// Server identities made by the openssl command line for the TLS tests, and
// a pump that carries the records of two of our connections between them.
#ifndef TESTS_SECURITY_TLS_TEST_SUPPORT_H
#define TESTS_SECURITY_TLS_TEST_SUPPORT_H

#include <string>

#include "certificate_peer.h"
#include "security/rsa.h"
#include "security/tls_connection.h"

namespace crypto_test {

// The key `name` (made by certificate_peer::make_key) and its certificate
// `name`.pem as a server identity; false when a step fails.
inline bool load_identity(const certificate_peer& peer, const std::string& name, tls_identity& identity) {
    const std::string text = peer.openssl().run("rsa -in " + name + ".key -noout -text");
    const std::string p = certificate_peer::hex_block(text, "prime1:");
    const std::string q = certificate_peer::hex_block(text, "prime2:");
    identity.certificate = peer.der(name);
    return !p.empty() && !q.empty() && !identity.certificate.is_empty() &&
           rsa_key_from_primes("10001", p.c_str(), q.c_str(), identity.key) == 1;
}

// Carries output from each connection to the other until both are quiet.
inline void pump(tls_connection& a, tls_connection& b) {
    for (int round = 0; round < 20; round++) {
        const str to_b = a.take_output();
        const str to_a = b.take_output();
        if (to_b.is_empty() && to_a.is_empty()) return;
        if (!to_b.is_empty()) b.receive(to_b);
        if (!to_a.is_empty()) a.receive(to_a);
    }
}

}  // namespace crypto_test

#endif
