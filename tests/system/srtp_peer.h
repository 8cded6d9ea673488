// The SRTP of a call's far end as another phone of this kind speaks it:
// AES in counter mode without authentication tag, the counter taking the
// SSRC with its bytes in reversed order and no roll-over counter. Made with
// libsrtp2 (AES-CM-128, null authentication), which takes the SSRC in the
// usual order: the packet it sees carries the SSRC's bytes reversed, and
// each packet gets a session of its own, so that no roll-over counter or
// replay window carries from one packet to the next. Also the Base64 of the
// k= lines that carry the keys.
#ifndef TESTS_SYSTEM_SRTP_PEER_H
#define TESTS_SYSTEM_SRTP_PEER_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#ifdef HAVE_SRTP2
#include <srtp2/srtp.h>
#endif

namespace system_test {

// Whether the tests were built with libsrtp2 (else the SRTP peer works on
// nothing, and its tests skip with the reason).
constexpr bool srtp_peer_built =
#ifdef HAVE_SRTP2
    true;
#else
    false;
#endif

// The RTP packet with its payload encrypted (`sealing`) or decrypted under
// the 30 bytes of master key and salt; empty when libsrtp2 refuses it.
inline std::string srtp_peer_crypt(const std::string& key_and_salt, const std::string& packet, bool sealing) {
#ifdef HAVE_SRTP2
    static const bool ready = srtp_init() == srtp_err_status_ok;
    if (!ready || key_and_salt.size() != 30 || packet.size() < 12) return std::string();
    std::vector<unsigned char> key(key_and_salt.begin(), key_and_salt.end());
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_null_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_null_auth(&policy.rtcp);
    policy.ssrc.type = sealing ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = key.data();
    policy.window_size = 128;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) return std::string();
    std::vector<unsigned char> bytes(packet.begin(), packet.end());
    std::reverse(bytes.begin() + 8, bytes.begin() + 12);
    bytes.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    int length = static_cast<int>(packet.size());
    const srtp_err_status_t status =
        sealing ? srtp_protect(session, bytes.data(), &length) : srtp_unprotect(session, bytes.data(), &length);
    srtp_dealloc(session);
    if (status != srtp_err_status_ok) return std::string();
    std::reverse(bytes.begin() + 8, bytes.begin() + 12);
    return std::string(bytes.begin(), bytes.begin() + length);
#else
    (void)key_and_salt;
    (void)packet;
    (void)sealing;
    return std::string();
#endif
}

// ---- Base64 (the k= lines) ---------------------------------------------------

inline const char* base64_letters() { return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"; }

inline std::string to_base64(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                               (left > 1 ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
                               (left > 2 ? static_cast<unsigned char>(bytes[i + 2]) : 0);
        out += base64_letters()[group >> 18 & 63];
        out += base64_letters()[group >> 12 & 63];
        out += left > 1 ? base64_letters()[group >> 6 & 63] : '=';
        out += left > 2 ? base64_letters()[group & 63] : '=';
    }
    return out;
}

// The bytes of a Base64 text; stops at '=' or at the first byte outside
// the alphabet.
inline std::string from_base64(const std::string& text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const char* at = c ? std::strchr(base64_letters(), c) : nullptr;
        if (!at) break;
        bits = (bits << 6 | static_cast<unsigned>(at - base64_letters())) & 0xFFFFFF;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return out;
}

// The key of the first "k=base64:" line of an SDP text, decoded; empty
// without one.
inline std::string sdp_base64_key(const std::string& sdp) {
    const size_t at = sdp.find("\nk=base64:");
    if (at == std::string::npos) return std::string();
    const size_t start = at + 10;
    return from_base64(sdp.substr(start, sdp.find_first_of("\r\n", start) - start));
}

}  // namespace system_test

#endif
