// A small hand-driven TLS client for probing a server the way tlsfuzzer
// does: it builds ClientHellos of any version, suite list, compression list
// and extension bytes, and runs an RSA key exchange whose premaster secret
// or encryption block it can spoil, then reads what the server answers.
// The transport is a function that sends bytes and returns the records that
// came back (the engine in memory, or a socket to the phone).
#ifndef TESTS_SECURITY_TLS_PROBE_H
#define TESTS_SECURITY_TLS_PROBE_H

#include <functional>
#include <vector>

#include "crypto_test_support.h"
#include "security/big_number.h"
#include "security/certificate.h"
#include "foundation/random_bytes.h"
#include "security/rsa.h"
#include "security/tls_handshake.h"
#include "security/tls_keys.h"
#include "security/tls_connection.h"
#include "security/tls_records.h"

namespace crypto_test {

// The body of a ClientHello: `version` (2 bytes), a fixed random, no
// session id, the suites and compression methods (raw lists without their
// length bytes), then `tail` as is (an extension block, or stray bytes).
inline str probe_hello_body(const str& version, const str& suites, const str& compression, const str& tail,
                            const str& random = str('\x42', 32)) {
    return version + random + str('\0', 1) + tls_u16(suites.length()) + suites +
           str(static_cast<char>(compression.length()), 1) + compression + tail;
}

// The handshake message of that type and body.
inline str probe_message(int type, const str& body) { return str(static_cast<char>(type), 1) + tls_u24(body.length()) + body; }

// Handshake bytes in records of at most 16384 bytes each.
inline str probe_records(int type, const str& bytes) {
    str out;
    for (int at = 0; at < bytes.length(); at += tls_max_fragment)
        out += tls_record(type, str("\x03\x01", 2), bytes.substr(at, tls_max_fragment));
    return out;
}

// What a server sent, cut into records: the first alert's description (-1
// when none came) and the handshake messages in order.
struct probe_answer {
    int alert = -1;
    int alert_level = -1;
    str handshake;  // handshake messages, headers included, of the records in the clear
    int cipher_changes = 0;
    int records = 0;
    int records_after_change = 0;  // protected records after the peer first switched to its new keys

    // Nothing more is to come: an alert, the server's hello ending, or its
    // Finished after its ChangeCipherSpec.
    bool complete() const {
        int at = 0;
        bool hello_done = false;
        while (at + 4 <= handshake.length()) {
            if (handshake[at] == 14) hello_done = true;
            at += 4 + tls_read_u24(handshake, at + 1);
        }
        return alert >= 0 || hello_done || records_after_change > 0;
    }
};

inline probe_answer probe_read(str bytes) {
    probe_answer a;
    bool protected_now = false;
    for (str record = tls_next_record(bytes); !record.is_empty(); record = tls_next_record(bytes)) {
        a.records++;
        const int type = static_cast<unsigned char>(record[0]);
        if (type == tls_content::alert && record.length() == 7 && a.alert < 0) {
            a.alert_level = static_cast<unsigned char>(record[5]);
            a.alert = static_cast<unsigned char>(record[6]);
        }
        if (type == tls_content::cipher_change) {
            a.cipher_changes++;
            protected_now = true;
        } else if (protected_now) {
            a.records_after_change++;
        }
        if (type == tls_content::handshake && !protected_now) a.handshake += record.substr(5, -1);
    }
    return a;
}

// Sends bytes, returns the bytes the server answered.
using probe_transport = std::function<str(const str&)>;

// The messages of a handshake: type and body of each, in order.
inline int probe_message_type(const str& messages, int index, str* body = nullptr) {
    int at = 0;
    for (int i = 0; at + 4 <= messages.length(); i++) {
        const int length = tls_read_u24(messages, at + 1);
        if (i == index) {
            if (body) *body = messages.substr(at + 4, length);
            return static_cast<unsigned char>(messages[at]);
        }
        at += 4 + length;
    }
    return -1;
}

// A ClientHello offering RSA with RC4 and SHA-1, and the answer a TLS 1.0
// server owes it: a ServerHello of version 3.1 (alert -1) or a fatal alert.
struct hello_probe {
    const char* name;
    const char* version;
    const char* compression;  // the methods, hex
    str tail;                 // after the compression methods
    int alert;

    probe_answer send(const probe_transport& to) const {
        const str hello = probe_message(tls_message::client_hello,
                                        probe_hello_body(from_hex(version), tls_u16(0x0005), from_hex(compression), tail));
        return probe_read(to(probe_records(tls_content::handshake, hello)));
    }
};

inline std::vector<hello_probe> hello_probes() {
    const str renegotiation = tls_u16(0xff01) + tls_u16(1) + str('\0', 1);
    return {
        {"version 3.3", "0303", "00", str(), -1},
        {"version 4.1", "0401", "00", str(), -1},
        {"version 254.254", "fefe", "00", str(), -1},
        {"version 3.3 with the renegotiation extension", "0303", "00", tls_u16(5) + renegotiation, -1},
        {"SSL 3.0", "0300", "00", str(), tls_alert::protocol_version},
        {"a stray byte where the extensions would begin", "0303", "00", str('\0', 1), tls_alert::decode_error},
        {"bytes after the extension block", "0303", "00", tls_u16(5) + renegotiation + str('\0', 1),
         tls_alert::decode_error},
        {"a stray byte inside the extension block", "0303", "00", tls_u16(6) + renegotiation + str('\0', 1),
         tls_alert::decode_error},
        {"an extension longer than its block", "0303", "00", tls_u16(5) + tls_u16(0xff01) + tls_u16(2) + str('\0', 1),
         tls_alert::decode_error},
        {"a renegotiation extension that is not empty", "0303", "00",
         tls_u16(6) + tls_u16(0xff01) + tls_u16(2) + str('\x01', 1) + str('\x07', 1), tls_alert::handshake_failure},
        {"no null compression", "0303", "01", str(), tls_alert::illegal_parameter},
        {"compression methods 1 and 64 only", "0301", "0140", str(), tls_alert::illegal_parameter},
        {"null compression after others", "0301", "014000", str(), -1},
    };
}

// How the key exchange of `probe_rsa_handshake` is spoiled.
enum class premaster_fault {
    none,
    version_of_the_record,  // the premaster names 3.1 where the hello said 3.3
    other_version,          // 2.2
    bad_block_type,         // the PKCS #1 block has type 1
    no_separator,           // the PKCS #1 block has no zero byte before the secret
};

// A full RSA handshake with a ClientHello of version 3.3 offering only
// `suite`: ClientKeyExchange, ChangeCipherSpec and Finished go together.
// Returns the server's answer to them (`hello_answer` takes its answer to
// the hello). The server's certificate gives the key.
inline probe_answer probe_rsa_handshake(const probe_transport& send, int suite, premaster_fault fault,
                                        probe_answer* hello_answer = nullptr) {
    const str client_random = random_bytes(32);
    const str hello = probe_message(tls_message::client_hello,
                                    probe_hello_body(str("\x03\x03", 2), tls_u16(suite), str('\0', 1), str(), client_random));
    const probe_answer first = probe_read(send(probe_records(tls_content::handshake, hello)));
    if (hello_answer) *hello_answer = first;
    str server_hello, certificate_message;
    if (probe_message_type(first.handshake, 0, &server_hello) != tls_message::server_hello ||
        probe_message_type(first.handshake, 1, &certificate_message) != tls_message::certificate)
        return probe_answer();
    const str server_random = server_hello.substr(2, 32);
    const certificate peer(certificate_message.substr(6, -1));
    str modulus = peer.modulus;
    const str exponent = peer.exponent;

    str premaster = str("\x03\x03", 2) + random_bytes(46);
    if (fault == premaster_fault::version_of_the_record) premaster = str("\x03\x01", 2) + premaster.substr(2, -1);
    if (fault == premaster_fault::other_version) premaster = str("\x02\x02", 2) + premaster.substr(2, -1);
    str encrypted = rsa_pkcs1_encrypt(modulus, exponent, premaster);
    if (fault == premaster_fault::bad_block_type || fault == premaster_fault::no_separator) {
        // The block is made by hand and raised to the public exponent.
        while (modulus.length() > 0 && modulus[0] == 0) modulus = modulus.substr(1, -1);
        const int k = modulus.length();
        str block = str('\0', 1) + str(fault == premaster_fault::bad_block_type ? '\x01' : '\x02', 1) +
                    str('\x5a', k - 3 - premaster.length());
        block += str(fault == premaster_fault::no_separator ? '\x5a' : '\0', 1) + premaster;
        rsa_key key;
        key.type = 1;
        mp_from_bytes(key.N, modulus);
        mp_from_bytes(key.e, exponent);
        encrypted = rsa_public_raw(block, key);
        while (encrypted.length() < k) encrypted = str('\0', 1) + encrypted;
    }

    const str exchange = probe_message(tls_message::client_key_exchange, tls_u16(encrypted.length()) + encrypted);
    const str messages = hello + first.handshake + exchange;
    const tls_suite* chosen = tls_find_suite(suite, true);
    if (!chosen) return probe_answer();
    const str master = tls_master_secret(premaster, client_random, server_random);
    tls_write_keys client_keys, server_keys;
    tls_key_expansion(*chosen, master, client_random, server_random, client_keys, server_keys);
    tls_record_state state;
    state.start(*chosen, client_keys);
    const str finished = probe_message(tls_message::finished, tls_finished_verify_data(master, true, messages));
    const str out = tls_record(tls_content::handshake, str("\x03\x01", 2), exchange) +
                    tls_record(tls_content::cipher_change, str("\x03\x01", 2), str('\x01', 1)) +
                    tls_protect(state, tls_content::handshake, str("\x03\x01", 2), finished);
    return probe_read(send(out));
}

}  // namespace crypto_test

#endif
