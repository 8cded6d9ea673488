// STUN datagrams from arbitrary bytes: decoding stays inside its input and
// gives parts that are pieces of it; a decoded message encoded again under a
// key decodes to the same parts and passes its own integrity check; an
// address that decodes encodes back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "foundation/debug_log.h"
#include "fuzz/fuzz_check.h"
#include "sip/transport/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    set_log_level(9);
    const str packet(reinterpret_cast<const char*>(data), static_cast<int>(size));

    stun_message m(packet);
    check(m.raw.compare_sensitiv(packet));
    check(m.type >= 0 && m.type <= 0xFFFF);
    check(inside(m.transaction_id, m.raw));
    for (int t = 1; t <= stun_message::slot_count; t++) check(inside(m.attribute(t), m.raw));
    check(m.unrecognised_types.length() % 2 == 0);
    check(m.unrecognised_types.length() <= packet.length());
    check(stun_message_length(packet) == (packet.length() < 20 ? 0 : stun_get_u16(packet.substr(2, 2)) + 20));
    stun_check_integrity(m, "fuzz-key");
    stun_has_magic_cookie(packet);

    str address;
    int port = -1;
    const str mapped = m.attribute(stun_message::mapped_address);
    if (stun_decode_address(mapped, address, port)) {
        check(port >= 0 && port <= 0xFFFF);
        const str again = stun_encode_address(address, port);
        check(again.length() == 8 && again[0] == 0);
        check(again.substr(1, -1).compare_sensitiv(mapped.substr(1, -1)));
    } else {
        check(port == -1 && address.is_empty());
    }

    // Encoded again under a key: the same parts come back, except
    // MAPPED-ADDRESS, which the encoder never writes, and the new
    // MESSAGE-INTEGRITY.
    m.set_key("fuzz-key");
    const str encoded = m.encode();
    if (encoded.is_empty()) return 0;  // more attribute bytes than a length field holds
    const stun_message d(encoded);
    check(d.type == m.type);
    check(d.transaction_id.compare_sensitiv(m.transaction_id));
    for (int t = 2; t <= stun_message::slot_count; t++)
        if (t != stun_message::message_integrity) check(d.attribute(t).compare_sensitiv(m.attribute(t)));
    check(d.attribute(stun_message::mapped_address).is_empty());
    check(d.unrecognised_types.is_empty());
    // A message shorter than a header before its integrity attribute has no
    // room for one and never verifies.
    check(stun_check_integrity(d, "fuzz-key") == (encoded.length() - 24 >= 20));
    check(!stun_check_integrity(d, "fuzz-kez"));
    return 0;
}
