// The TLS record layer: cutting records off a received byte stream, and the
// protection of one direction (MAC, cipher, sequence number) once its keys
// are active. Every received record's MAC, padding and sequence number are
// checked; a failure is reported to the caller, which ends the connection
// with a fatal bad_record_mac alert.
#ifndef SECURITY_TLS_RECORDS_H
#define SECURITY_TLS_RECORDS_H

#include <cstdint>

#include "foundation/str.h"
#include "security/des.h"
#include "security/rc4.h"
#include "security/tls_keys.h"
#include "security/tls_suites.h"

namespace tls_content {
const int cipher_change = 20;
const int alert = 21;
const int handshake = 22;
const int application_data = 23;
}  // namespace tls_content

// The largest plaintext fragment of a record, and the largest protected
// body a peer may send (RFC 2246, 6.2).
const int tls_max_fragment = 16384;
const int tls_max_protected = 16384 + 2048;

// The protection of one direction. Until `start` the records pass in the
// clear.
struct tls_record_state {
    const tls_suite* suite = nullptr;
    tls_write_keys keys;
    rc4_state rc4;
    des_cbc des;            // keyed once; its IV carries the CBC chain from record to record
    uint64_t sequence = 0;  // of the next record

    // Turns protection on with the suite and this direction's write secrets;
    // the sequence number starts again at 0.
    void start(const tls_suite& chosen, const tls_write_keys& write_keys);
    bool active() const { return suite != nullptr; }
};

// Big-endian numbers of 2 and 3 bytes, written and read (a read reaches
// only within the string: missing bytes count as 0).
str tls_u16(int n);
str tls_u24(int n);
int tls_read_u16(const str& s, int at);
int tls_read_u24(const str& s, int at);

// A record: type, version, 2-byte length, body.
str tls_record(int type, const str& version, const str& body);

// The record that carries `fragment` (at most tls_max_fragment bytes) under
// the direction's protection: MAC over the sequence number, type, version,
// length and fragment, then padding (block ciphers) and encryption.
str tls_protect(tls_record_state& state, int type, const str& version, const str& fragment);

// The fragment of a received protected body; false when its length, padding
// or MAC is wrong. The work done does not depend on which check failed.
bool tls_unprotect(tls_record_state& state, int type, const str& version, const str& body, str& fragment);

// Cuts the first complete record, header included, off the front of
// `input`; empty when none is complete yet.
str tls_next_record(str& input);

#endif
