#include "security/tls_records.h"

#include "foundation/constant_time.h"
#include "foundation/hmac.h"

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

bool tls_unprotect(tls_record_state& state, int type, const str& version, const str& body, str& fragment) {
    if (!state.active()) {
        fragment = body;
        return true;
    }
    const int mac_length = state.suite->mac_length();
    str plain;
    bool good = true;
    int pad = 0;
    switch (state.suite->bulk) {
    case tls_bulk::rc4:
        plain = rc4_crypt(state.rc4, body);
        break;
    case tls_bulk::des:
    case tls_bulk::des3: {
        if (body.length() == 0 || body.length() % 8 != 0 || body.length() < mac_length + 1) return false;
        plain = cbc_decrypt(state, body);
        pad = static_cast<unsigned char>(plain[plain.length() - 1]);
        // Every padding byte must carry the padding length. A bad padding
        // is taken as none, and the MAC is still computed, so that neither
        // the answer nor the time tells which check failed.
        if (pad + 1 > plain.length() - mac_length) {
            good = false;
            pad = 0;
        }
        unsigned char differ = 0;
        for (int i = 0; i <= pad; i++) differ |= static_cast<unsigned char>(plain[plain.length() - 1 - i]) ^ pad;
        if (differ) good = false;
        pad += 1;
        break;
    }
    default:
        plain = body;
        break;
    }
    if (plain.length() - pad < mac_length) return false;
    const int length = plain.length() - pad - mac_length;
    fragment = plain.substr(0, length);
    const str expected = record_mac(state, type, version, fragment);
    const bool mac_good = constant_time_equal(expected, plain.substr(length, mac_length));
    return good && mac_good && length <= tls_max_fragment;
}

str tls_next_record(str& input) {
    if (input.length() < 5) return str();
    const int length = tls_read_u16(input, 3);
    if (input.length() < 5 + length) return str();
    const str record = input.substr(0, 5 + length);
    input = input.substr(5 + length, -1);
    return record;
}
