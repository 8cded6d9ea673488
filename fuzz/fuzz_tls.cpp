// A TLS connection of either role fed arbitrary bytes in arbitrary pieces:
// it never crashes, delivers no data before its handshake completed, and
// once failed takes no more input and queues nothing more.
#include <cstddef>
#include <cstdint>

#include "foundation/debug_log.h"
#include "fuzz/fuzz_check.h"
#include "security/certificate_builder.h"
#include "security/rsa_key_coding.h"
#include "security/tls_connection.h"

namespace {

const tls_identity& identity() {
    static tls_identity made;
    static bool done = false;
    if (!done) {
        done = true;
        rsa_generate_key(1024, made.key);
        made.certificate = self_signed_certificate(made.key, str("fuzz"), str("fuzz"));
    }
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    set_log_level(0);
    const str bytes(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    // The first byte chooses the role, the weak suites and the piece size.
    tls_connection c((data[0] & 1) ? 1 : 0, &identity());
    c.allow_weak_suites = (data[0] & 2) != 0;
    if (c.role() == 1) c.start();
    const int piece = 1 + (data[0] >> 2) * 37;
    for (int at = 0; at < bytes.length(); at += piece) {
        const bool failed_before = c.failed();
        c.take_output();
        c.receive(bytes.substr(at, piece));
        if (!c.established()) check(c.take_received().is_empty());
        if (failed_before) check(c.take_output().is_empty());
    }
    return 0;
}
