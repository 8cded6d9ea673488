// The client side of the handshake: ClientHello, the server's hello,
// certificate (checked against the trusted list) and hello-done, and the
// RSA key exchange with this side's cipher change message and Finished.
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "security/certificate.h"
#include "foundation/random_bytes.h"
#include "security/rsa.h"
#include "security/tls_connection.h"
#include "security/tls_dh.h"
#include "security/tls_handshake.h"
#include "security/tls_keys.h"
#include "security/trusted_certificates.h"

namespace {

// The suites a client offers: while certificates are trusted the anonymous
// ones are left out, as they carry no certificate for the list to check.
str client_suites(bool allow_weak, const str& only) {
    const str all = tls_offered_suites(allow_weak, only);
    if (trusted_certificates.empty()) return all;
    str out;
    for (int at = 0; at + 1 < all.length(); at += 2) {
        const tls_suite* suite = tls_find_suite(tls_read_u16(all, at), true);
        if (suite && !suite->anonymous) out += all.substr(at, 2);
    }
    return out;
}

}  // namespace

str tls_handshake::hello_random() {
    const str tail = random_bytes(28);
    if (tail.length() != 28) return str();
    const uint32_t now = static_cast<uint32_t>(clock_now().seconds);
    return str(static_cast<char>(now >> 24), static_cast<char>(now >> 16), static_cast<char>(now >> 8),
               static_cast<char>(now)) +
           tail;
}

void tls_handshake::send_client_hello(tls_connection& c) {
    c.client_random = hello_random();
    if (c.client_random.is_empty()) return c.fail(tls_alert::internal_error);
    // The signalling suite 0x00FF says that we never renegotiate insecurely.
    const str suites = client_suites(c.allow_weak_suites, c.only_suites) + str(static_cast<char>(0), static_cast<char>(0xff));
    const str offer = c.offered.usable() ? c.offered.session_id : str();
    str body = c.version + c.client_random;
    body += static_cast<char>(offer.length());
    body += offer;
    body += tls_u16(suites.length()) + suites;
    body += str(static_cast<char>(1), static_cast<char>(0));  // the null compression method only
    c.send_handshake(tls_message::client_hello, body);
    c.waiting = tls_connection::expect::server_hello;
}

void tls_handshake::on_server_hello(tls_connection& c, const str& message) {
    const str body = message.substr(4, -1);
    if (body.length() < 38) return c.fail(tls_alert::decode_error);
    if (body[0] != 3 || body[1] != 1) {
        debug_log(3, "TLS: server answered with version %d.%d\n", body[0], body[1]);
        return c.fail(tls_alert::protocol_version);
    }
    const int id_length = static_cast<unsigned char>(body[34]);
    if (id_length > 32 || body.length() < 35 + id_length + 3) return c.fail(tls_alert::decode_error);
    c.server_random = body.substr(2, 32);
    const str session_id = body.substr(35, id_length);
    const int suite_number = tls_read_u16(body, 35 + id_length);
    c.chosen = tls_choose_suite(tls_u16(suite_number), c.allow_weak_suites, c.only_suites);
    if (!c.chosen) {
        debug_log(3, "TLS: server chose suite %04x, which we did not offer\n", suite_number);
        return c.fail(tls_alert::handshake_failure);
    }
    if (c.chosen->anonymous && !trusted_certificates.empty()) {
        debug_log(2, "TLS: server chose the anonymous suite %s, refused while certificates are trusted\n",
                  c.chosen->name);
        return c.fail(tls_alert::handshake_failure);
    }
    if (body[35 + id_length + 2] != 0) return c.fail(tls_alert::illegal_parameter);
    c.session_id = session_id;
    if (c.offered.usable() && !session_id.is_empty() && session_id.compare_sensitiv(c.offered.session_id)) {
        if (suite_number != c.offered.suite) return c.fail(tls_alert::illegal_parameter);
        c.resumed_ = true;
        c.master_secret = c.offered.master_secret;
        c.peer_certificate_ = c.offered.certificate;
        c.derive_keys();
        c.waiting = tls_connection::expect::cipher_change;
        return;
    }
    c.waiting = c.chosen->anonymous ? tls_connection::expect::server_key_exchange : tls_connection::expect::certificate;
}

void tls_handshake::on_server_key_exchange(tls_connection& c, const str& message) {
    // p, g and the server's public value, each after a 2-byte length.
    const str body = message.substr(4, -1);
    str fields[3];
    int at = 0;
    for (str& field : fields) {
        if (at + 2 > body.length()) return c.fail(tls_alert::decode_error);
        const int length = tls_read_u16(body, at);
        if (length == 0 || at + 2 + length > body.length()) return c.fail(tls_alert::decode_error);
        field = body.substr(at + 2, length);
        at += 2 + length;
    }
    if (at != body.length()) return c.fail(tls_alert::decode_error);
    const str& prime = fields[0];
    // A group below 1024 bits protects nothing; one beyond 8192 bits only
    // costs time.
    if (prime.length() < 128 || prime.length() > 1024 || !(static_cast<unsigned char>(prime[prime.length() - 1]) & 1) ||
        !tls_dh_public_ok(fields[1], prime) || !tls_dh_public_ok(fields[2], prime)) {
        debug_log(3, "TLS: the server's Diffie-Hellman group is refused\n");
        return c.fail(tls_alert::illegal_parameter);
    }
    c.dh_prime = prime;
    c.dh_private = tls_dh_private(prime.length());
    if (c.dh_private.is_empty()) return c.fail(tls_alert::internal_error);
    c.dh_generator = fields[1];
    c.peer_dh_public = fields[2];
    // An anonymous server may not ask for a certificate (RFC 2246, 7.4.4).
    c.waiting = tls_connection::expect::server_hello_done;
}

void tls_handshake::on_certificate(tls_connection& c, const str& message) {
    // The list reader expects the record header in front of the message.
    const list_str chain = certificate_list_der(str(static_cast<char>(0), 5) + message);
    if (chain.empty()) return c.fail(tls_alert::bad_certificate);
    const chain_verdict verdict = verify_certificate_chain(chain);
    c.trust_generation_ = trusted_list_generation();
    if (verdict == chain_verdict::refused) return c.fail(tls_alert::unknown_ca);
    const certificate leaf(chain.front());
    if (!leaf.valid || leaf.modulus.is_empty() || leaf.exponent.is_empty()) {
        debug_log(3, "TLS: the server certificate carries no RSA key\n");
        return c.fail(tls_alert::bad_certificate);
    }
    // A chain to a trusted certificate proves only who signed it: the
    // certificate must also be one for the host we meant to reach.
    if (verdict == chain_verdict::trusted && !certificate_names_host(leaf, c.server_name)) {
        str host = c.server_name.is_empty() ? str("(no host)") : c.server_name;
        str named = leaf.subject.common_name.is_empty() ? str("(no name)") : leaf.subject.common_name;
        debug_log(2, "Certificate refused: %s is not a certificate for %s\n", named.c_str(), host.c_str());
        return c.fail(tls_alert::bad_certificate);
    }
    c.peer_certificate_ = chain.front();
    c.peer_verified_ = verdict == chain_verdict::trusted;
    c.peer_modulus = leaf.modulus;
    c.peer_exponent = leaf.exponent;
    c.waiting = tls_connection::expect::certificate_request;
}

void tls_handshake::on_certificate_request(tls_connection& c, const str&) {
    // Once, and only between the certificate and the ServerHelloDone: a
    // second one is out of turn.
    c.certificate_requested = true;
    c.waiting = tls_connection::expect::server_hello_done;
}

void tls_handshake::on_server_hello_done(tls_connection& c, const str& message) {
    if (message.length() != 4) return c.fail(tls_alert::decode_error);
    // We have no client certificate: an empty list answers a request.
    if (c.certificate_requested) c.send_handshake(tls_message::certificate, str(static_cast<char>(0), 3));
    // The key exchange carries our public value (anonymous suites) or the
    // premaster secret encrypted under the server's RSA key.
    str premaster, exchanged;
    if (c.chosen->anonymous) {
        exchanged = tls_dh_power(c.dh_generator, c.dh_private, c.dh_prime);
        premaster = tls_dh_power(c.peer_dh_public, c.dh_private, c.dh_prime);
        c.dh_private = str();
    } else {
        const str random = random_bytes(46);
        if (random.length() == 46) premaster = c.version + random;
        exchanged = premaster.is_empty() ? str() : rsa_pkcs1_encrypt(c.peer_modulus, c.peer_exponent, premaster);
    }
    if (exchanged.is_empty() || premaster.is_empty()) {
        debug_log(3, "TLS: no key exchange could be built\n");
        return c.fail(tls_alert::internal_error);
    }
    c.send_handshake(tls_message::client_key_exchange, tls_u16(exchanged.length()) + exchanged);
    c.master_secret = tls_master_secret(premaster, c.client_random, c.server_random);
    c.derive_keys();
    c.send_cipher_change();
    c.send_finished();
    c.waiting = tls_connection::expect::cipher_change;
}
