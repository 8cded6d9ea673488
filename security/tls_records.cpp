#include "security/tls_records.h"

#include <vector>

#include "foundation/constant_time.h"
#include "foundation/hmac.h"
#include "foundation/md5.h"
#include "foundation/sha1.h"

namespace {

str sequence_bytes(uint64_t n) {
    str out;
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    return out;
}

// The MAC of RFC 2246, 6.2.3.1; the direction's sequence number moves on.
str record_mac(tls_record_state& state, int type, const str& version, const str& fragment) {
    str input = sequence_bytes(state.sequence++);
    input += static_cast<char>(type);
    input += version;
    input += tls_u16(fragment.length());
    input += fragment;
    return state.suite->mac == tls_mac::md5 ? hmac_md5(state.keys.mac_secret, input)
                                            : hmac_sha(state.keys.mac_secret, input);
}

// The padding of a CBC record is at most 255 bytes and its length byte.
const int max_padding = 256;

// 0xFF when a < b, else 0 (both small and non-negative), without a branch.
unsigned char less_mask(int a, int b) { return static_cast<unsigned char>((static_cast<unsigned>(a - b) >> 31) * 0xff); }

// Compression-function calls of a 64-byte-block digest (MD5, SHA-1) over
// `bytes` bytes of message: the final block takes the 0x80 byte and the
// 8-byte length.
int digest_blocks(int bytes) { return (bytes + 8) / 64 + 1; }

// The compression calls the MAC of a record fragment of `length` bytes
// makes in its inner digest: the key block, the 13 bytes of sequence
// number, type, version and length, and the fragment.
int mac_blocks(int length) { return digest_blocks(64 + 13 + length); }

// `count` more compression calls of the MAC's digest on a throwaway
// message of one block each: added to the real MAC of a short fragment
// they make as much work as the MAC of the longest fragment the record
// could hold.
void spare_compressions(int mac, int count) {
    static const str one_block(static_cast<char>(0x36), 55);
    static volatile char sink;  // keeps the digests from being optimised away
    for (int i = 0; i < count; i++) sink = (mac == tls_mac::md5 ? auth_md5_bin(one_block) : auth_sha1(one_block))[0];
}

int triple(const tls_record_state& state) { return state.suite->bulk == tls_bulk::des3 ? 1 : 0; }

str cbc_encrypt(tls_record_state& state, const str& plain) {
    str out;
    for (int i = 0; i < plain.length(); i += 8) {
        str block;
        des_cbc_encrypt(plain.substr(i, 8), block, state.des, triple(state));
        out += block;
    }
    return out;
}

str cbc_decrypt(tls_record_state& state, const str& cipher) {
    str out;
    for (int i = 0; i < cipher.length(); i += 8) {
        str block;
        des_cbc_decrypt(cipher.substr(i, 8), block, state.des, triple(state));
        out += block;
    }
    return out;
}

}  // namespace

str tls_u16(int n) { return str(static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)); }

str tls_u24(int n) {
    return str(static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff));
}

int tls_read_u16(const str& s, int at) { return static_cast<unsigned char>(s.at(at)) << 8 | static_cast<unsigned char>(s.at(at + 1)); }

int tls_read_u24(const str& s, int at) { return static_cast<unsigned char>(s.at(at)) << 16 | tls_read_u16(s, at + 1); }

void tls_record_state::start(const tls_suite& chosen, const tls_write_keys& write_keys) {
    suite = &chosen;
    keys = write_keys;
    sequence = 0;
    if (chosen.bulk == tls_bulk::rc4) rc4_setup(rc4, keys.key);
    if (chosen.block_cipher())
        des_cbc_start(0, keys.iv, keys.key, keys.key.length(), 16, des, chosen.bulk == tls_bulk::des3 ? 1 : 0);
}

str tls_record(int type, const str& version, const str& body) {
    str out(static_cast<char>(type), 1);
    out += version;
    out += tls_u16(body.length());
    out += body;
    return out;
}

str tls_protect(tls_record_state& state, int type, const str& version, const str& fragment) {
    if (!state.active()) return tls_record(type, version, fragment);
    str body = fragment + record_mac(state, type, version, fragment);
    switch (state.suite->bulk) {
    case tls_bulk::rc4:
        body = rc4_crypt(state.rc4, body);
        break;
    case tls_bulk::des:
    case tls_bulk::des3: {
        // k bytes of value k - 1 bring the body to whole blocks.
        const int k = 8 - body.length() % 8;
        body += str(static_cast<char>(k - 1), k);
        body = cbc_encrypt(state, body);
        break;
    }
    default:
        break;
    }
    return tls_record(type, version, body);
}

namespace {

// The fragment of a CBC record's decrypted body `plain` (whole blocks, at
// least one byte more than the MAC). The work done does not depend on the
// padding length nor on which check failed: every byte that can be padding
// is looked at, the MAC is read from the place it would take for any
// padding length, and the MAC computation is brought to the work of the
// longest possible fragment (the Lucky Thirteen timing attack reads the
// padding length from the number of digest blocks otherwise).
bool unprotect_cbc(tls_record_state& state, int type, const str& version, const str& plain, str& fragment) {
    const int mac_length = state.suite->mac_length();
    const int total = plain.length();
    const int room = total - mac_length;  // padding and fragment, at least 1
    int pad = static_cast<unsigned char>(plain[total - 1]);
    // The padding and its length byte must fit beside the MAC; else it is
    // taken as the length byte alone.
    const unsigned char fits = static_cast<unsigned char>(~less_mask(room, pad + 1));
    pad &= fits;
    unsigned char differ = static_cast<unsigned char>(~fits);
    const int checked = room < max_padding ? room : max_padding;
    for (int i = 0; i < checked; i++) {
        const unsigned char in_padding = static_cast<unsigned char>(~less_mask(pad, i));  // i <= pad
        differ |= in_padding & (static_cast<unsigned char>(plain[total - 1 - i]) ^ static_cast<unsigned char>(pad));
    }
    const int length = room - pad - 1;

    // The received MAC, gathered from every place it can start at.
    const int first = room - checked;
    std::vector<unsigned char> received(static_cast<size_t>(mac_length), 0);
    for (int at = first; at < room; at++) {
        const unsigned char here = static_cast<unsigned char>(~(less_mask(at, length) | less_mask(length, at)));
        for (int k = 0; k < mac_length; k++)
            received[static_cast<size_t>(k)] |= here & static_cast<unsigned char>(plain[at + k]);
    }

    fragment = plain.substr(0, length);
    const str expected = record_mac(state, type, version, fragment);
    spare_compressions(state.suite->mac, mac_blocks(room - 1) - mac_blocks(length));
    const bool mac_good =
        constant_time_equal(expected, str(reinterpret_cast<const char*>(received.data()), mac_length));
    return (differ == 0) & mac_good & (length <= tls_max_fragment);
}

}  // namespace

bool tls_unprotect(tls_record_state& state, int type, const str& version, const str& body, str& fragment) {
    if (!state.active()) {
        fragment = body;
        return true;
    }
    const int mac_length = state.suite->mac_length();
    if (state.suite->block_cipher()) {
        if (body.length() == 0 || body.length() % 8 != 0 || body.length() < mac_length + 1) return false;
        return unprotect_cbc(state, type, version, cbc_decrypt(state, body), fragment);
    }
    const str plain = state.suite->bulk == tls_bulk::rc4 ? rc4_crypt(state.rc4, body) : body;
    if (plain.length() < mac_length) return false;
    const int length = plain.length() - mac_length;
    fragment = plain.substr(0, length);
    const str expected = record_mac(state, type, version, fragment);
    return constant_time_equal(expected, plain.substr(length, mac_length)) && length <= tls_max_fragment;
}

str tls_next_record(str& input) {
    if (input.length() < 5) return str();
    const int length = tls_read_u16(input, 3);
    if (input.length() < 5 + length) return str();
    const str record = input.substr(0, 5 + length);
    input = input.substr(5 + length, -1);
    return record;
}
