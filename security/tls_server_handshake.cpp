// The server side of the handshake: the ClientHello with suite choice and
// session resumption, the server's hello, certificate and hello-done, and
// the RSA ClientKeyExchange.
#include "foundation/debug_log.h"
#include "foundation/random_bytes.h"
#include "security/rsa.h"
#include "security/tls_connection.h"
#include "security/tls_dh.h"
#include "security/tls_handshake.h"
#include "security/tls_keys.h"
#include "security/tls_sessions.h"

namespace {

// The parts of a ClientHello the server reads.
struct client_hello {
    int major = 0, minor = 0;
    str random, session_id, suites, compression;
    bool secure_renegotiation = false;  // the client sent the signalling suite or the extension
};

// Reads the body of a ClientHello. 0 when it is well formed, else the
// alert that refuses it: decode_error for lengths that do not add up,
// bytes left over after the extensions or inside the extension block, and a
// malformed renegotiation extension.
int parse_client_hello(const str& body, client_hello& hello) {
    if (body.length() < 35) return tls_alert::decode_error;
    hello.major = static_cast<unsigned char>(body[0]);
    hello.minor = static_cast<unsigned char>(body[1]);
    hello.random = body.substr(2, 32);
    int at = 34;
    const int id_length = static_cast<unsigned char>(body[at++]);
    if (id_length > 32 || body.length() < at + id_length + 2) return tls_alert::decode_error;
    hello.session_id = body.substr(at, id_length);
    at += id_length;
    const int suites_length = tls_read_u16(body, at);
    at += 2;
    if (suites_length < 2 || suites_length % 2 || body.length() < at + suites_length + 1) return tls_alert::decode_error;
    hello.suites = body.substr(at, suites_length);
    at += suites_length;
    const int methods = static_cast<unsigned char>(body[at++]);
    if (methods < 1 || body.length() < at + methods) return tls_alert::decode_error;
    hello.compression = body.substr(at, methods);
    at += methods;
    for (int i = 0; i < suites_length; i += 2)
        if (tls_read_u16(hello.suites, i) == 0x00ff) hello.secure_renegotiation = true;
    if (at == body.length()) return 0;  // no extensions
    // The extension block fills the rest of the message exactly, and its
    // extensions fill the block exactly. Only the renegotiation one is read.
    if (body.length() < at + 2 || at + 2 + tls_read_u16(body, at) != body.length()) return tls_alert::decode_error;
    for (at += 2; at < body.length();) {
        if (at + 4 > body.length()) return tls_alert::decode_error;
        const int type = tls_read_u16(body, at), length = tls_read_u16(body, at + 2);
        if (at + 4 + length > body.length()) return tls_alert::decode_error;
        if (type == 0xff01) {
            // An initial handshake carries an empty renegotiated_connection.
            if (length != 1 || body[at + 4] != 0) return tls_alert::handshake_failure;
            hello.secure_renegotiation = true;
        }
        at += 4 + length;
    }
    return 0;
}

bool offers(const str& suites, int wanted) {
    for (int i = 0; i + 1 < suites.length(); i += 2)
        if (tls_read_u16(suites, i) == wanted) return true;
    return false;
}

}  // namespace

void tls_handshake::on_client_hello(tls_connection& c, const str& message) {
    client_hello hello;
    const int malformed = parse_client_hello(message.substr(4, -1), hello);
    if (malformed) {
        debug_log(3, "TLS: malformed client hello refused\n");
        return c.fail(malformed);
    }
    if (!c.identity || c.identity->certificate.is_empty()) {
        debug_log(1, "TLS: no server certificate\n");
        return c.fail(tls_alert::internal_error);
    }
    // Any version from TLS 1.0 up is answered with TLS 1.0, the highest we
    // speak: a client that offers more must be able to fall back.
    if (hello.major < 3 || (hello.major == 3 && hello.minor < 1)) {
        debug_log(3, "TLS: client hello of version %d.%d refused\n", hello.major, hello.minor);
        return c.fail(tls_alert::protocol_version);
    }
    if (hello.compression.find(str(static_cast<char>(0), 1)) < 0) {
        debug_log(3, "TLS: the client offers no null compression\n");
        return c.fail(tls_alert::illegal_parameter);
    }
    // The premaster secret repeats the version the client offered.
    c.client_version = str(static_cast<char>(hello.major), static_cast<char>(hello.minor));
    c.client_random = hello.random;
    c.server_random = hello_random();
    if (c.server_random.is_empty()) return c.fail(tls_alert::internal_error);

    const tls_session* cached = tls_find_session(hello.session_id, c.identity->certificate);
    // A session resumes only with its own suite, which the client must offer
    // and this side still accept.
    const tls_suite* resumable =
        cached && offers(hello.suites, cached->suite)
            ? tls_choose_suite(tls_u16(cached->suite), c.allow_weak_suites, c.only_suites)
            : nullptr;
    if (resumable) {
        c.chosen = resumable;
        c.session_id = hello.session_id;
        c.master_secret = cached->master_secret;
        c.resumed_ = true;
    } else {
        c.chosen = tls_choose_suite(hello.suites, c.allow_weak_suites, c.only_suites);
        if (!c.chosen) {
            debug_log(3, "TLS: the client offers none of our suites\n");
            return c.fail(tls_alert::handshake_failure);
        }
        c.session_id = random_bytes(32);
        if (c.session_id.length() != 32) return c.fail(tls_alert::internal_error);
    }

    str body = c.version + c.server_random;
    body += static_cast<char>(c.session_id.length());
    body += c.session_id;
    body += tls_u16(c.chosen->number);
    body += static_cast<char>(0);
    // The empty renegotiation extension: we never renegotiate.
    if (hello.secure_renegotiation) body += tls_u16(5) + tls_u16(0xff01) + tls_u16(1) + str(static_cast<char>(0), 1);
    c.send_handshake(tls_message::server_hello, body);

    if (c.resumed_) {
        c.derive_keys();
        c.send_cipher_change();
        c.send_finished();
        c.waiting = tls_connection::expect::cipher_change;
        return;
    }
    if (c.chosen->anonymous) {
        // The group and our public value, unsigned: anonymous suites
        // authenticate neither side.
        c.dh_prime = tls_dh_prime();
        c.dh_private = tls_dh_private(32);
        const str generator = tls_dh_generator();
        const str own_public = tls_dh_power(generator, c.dh_private, c.dh_prime);
        if (c.dh_private.is_empty() || own_public.is_empty()) return c.fail(tls_alert::internal_error);
        c.send_handshake(tls_message::server_key_exchange, tls_u16(c.dh_prime.length()) + c.dh_prime +
                                                              tls_u16(generator.length()) + generator +
                                                              tls_u16(own_public.length()) + own_public);
    } else {
        const str& der = c.identity->certificate;
        c.send_handshake(tls_message::certificate, tls_u24(der.length() + 3) + tls_u24(der.length()) + der);
    }
    c.send_handshake(tls_message::server_hello_done, str());
    c.waiting = tls_connection::expect::client_key_exchange;
}

void tls_handshake::on_client_key_exchange(tls_connection& c, const str& message) {
    const str body = message.substr(4, -1);
    if (body.length() < 2 || tls_read_u16(body, 0) != body.length() - 2) return c.fail(tls_alert::decode_error);
    const str exchanged = body.substr(2, -1);
    str premaster;
    if (c.chosen->anonymous) {
        if (!tls_dh_public_ok(exchanged, c.dh_prime)) return c.fail(tls_alert::illegal_parameter);
        premaster = tls_dh_power(exchanged, c.dh_private, c.dh_prime);
        c.dh_private = str();
    } else {
        // A premaster that does not decrypt well, or does not begin with the
        // version of the ClientHello, becomes random bytes: the handshake
        // then fails at the Finished, and nothing tells the client which
        // check failed.
        premaster = rsa_pkcs1_decrypt_premaster(c.identity->key, exchanged, 48, c.client_version);
    }
    if (premaster.is_empty()) return c.fail(tls_alert::internal_error);
    c.master_secret = tls_master_secret(premaster, c.client_random, c.server_random);
    c.derive_keys();
    c.waiting = tls_connection::expect::cipher_change;
}
