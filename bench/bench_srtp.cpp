// The media channels' SRTP protect (AES counter mode without tag) of RTP
// packets with 160- and 1000-byte payloads beside libsrtp2's AES-CM 128
// with null authentication, and one AES-128 block encryption beside
// OpenSSL's EVP AES-128-ECB, with a summary table of the ratios. The peer
// column is libsrtp2 for "srtp_protect" and OpenSSL for "aes_block".
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_summary.h"
#include "lid/media/aes.h"
#include "lid/media/srtp.h"

#ifdef HAVE_SRTP2
#include <srtp2/srtp.h>
#endif
#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Payload bytes without the 12-byte RTP header; the protect benchmarks read the size back with
// state.range(0).
const int payload_sizes[] = {160, 1000};
const int block_sizes[] = {16};

// The first 16 bytes are the AES key and the last 14 the salt. Our side takes them as two strings,
// libsrtp2 as one run of 30 bytes, so both encrypt with the same material.
const unsigned char key_and_salt[30] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F,
                                        0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39, 0x0E, 0xC6, 0x75, 0xAD,
                                        0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};
constexpr uint32_t ssrc = 0x1A2B2B1A;

std::vector<unsigned char> rtp_packet(int payload) {
    // Header, payload and 64 spare bytes: a payload of 160 gives a buffer of 236. The loops copy
    // and encrypt just the first 172 of them.
    std::vector<unsigned char> p(12 + static_cast<size_t>(payload) + 64, 0x55);
    // Version 2 with no padding, extension or contributing sources, which makes the header exactly
    // 12 bytes long, the offset used for the payload.
    p[0] = 0x80;
    p[1] = 0;
    // The same value as ssrc, high byte first. The two must change together, since the libsrtp2
    // session is bound to that one SSRC.
    p[8] = 0x1A, p[9] = 0x2B, p[10] = 0x2B, p[11] = 0x1A;
    return p;
}

// Each packet gets the next sequence number, as on a call.
void bench_ours_protect(benchmark::State& state) {
    init_boxes();
    const int payload = static_cast<int>(state.range(0));
    srtp_ctx ctx;
    srtp_init(ctx, str(reinterpret_cast<const char*>(key_and_salt), 16),
              str(reinterpret_cast<const char*>(key_and_salt) + 16, 14), ssrc);
    const std::vector<unsigned char> clear = rtp_packet(payload);
    std::vector<unsigned char> packet = clear;
    unsigned sequence = 0;
    for (auto _ : state) {
        // Encryption works in place, so the clear packet is restored first. The copy is part of
        // the measured time, here and in bench_libsrtp_protect alike.
        std::memcpy(packet.data(), clear.data(), 12 + static_cast<size_t>(payload));
        ++sequence;
        // High byte first: 258 is written as 1 and 2. After 65535 the two bytes start again at 0.
        packet[2] = static_cast<unsigned char>(sequence >> 8);
        packet[3] = static_cast<unsigned char>(sequence);
        // The payload alone is encrypted and the header stays readable. The sequence number is cut
        // to the 16 bits the header carries, so 65537 is passed as 1.
        srtp_crypt(ctx, packet.data() + 12, payload, sequence & 0xFFFF, ssrc);
        benchmark::DoNotOptimize(packet.data());
    }
    // Counts payload bytes, not the header, on both sides.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * payload);
}

void bench_ours_aes_block(benchmark::State& state) {
    init_boxes();
    aes_ctx ctx;
    aes_init(ctx, str(reinterpret_cast<const char*>(key_and_salt), 16), 4);
    unsigned char block[16] = {1, 2, 3};
    for (auto _ : state) {
        // The output is the next input, so each encryption has to wait for the one before; the
        // OpenSSL loop is chained in the same way.
        aes_encrypt(ctx, block, block);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

#ifdef HAVE_SRTP2
void bench_libsrtp_protect(benchmark::State& state) {
    // The library's own global set-up, a different function from the srtp_init with a context used
    // above; it must precede srtp_create.
    srtp_init();
    const int payload = static_cast<int>(state.range(0));
    srtp_policy_t policy;
    // Zeroing also leaves the link to a next policy null, which ends the list srtp_create walks
    // through.
    std::memset(&policy, 0, sizeof policy);
    // Null authentication adds no tag, so the packet keeps its length and the work compares with
    // srtp_crypt.
    srtp_crypto_policy_set_aes_cm_128_null_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_null_auth(&policy.rtcp);
    policy.ssrc.type = ssrc_specific;
    policy.ssrc.value = ssrc;
    policy.key = const_cast<unsigned char*>(key_and_salt);
    policy.window_size = 128;
    policy.allow_repeat_tx = 1;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) {
        // SkipWithError only marks the run as failed; the return is what keeps the loop from using
        // a session that was not created.
        state.SkipWithError("srtp_create failed");
        return;
    }
    const std::vector<unsigned char> clear = rtp_packet(payload);
    std::vector<unsigned char> packet = clear;
    unsigned sequence = 0;
    for (auto _ : state) {
        std::memcpy(packet.data(), clear.data(), 12 + static_cast<size_t>(payload));
        ++sequence;
        packet[2] = static_cast<unsigned char>(sequence >> 8);
        packet[3] = static_cast<unsigned char>(sequence);
        // srtp_protect reads the length of header and payload from here and writes the resulting
        // length back, so it is set anew for each packet.
        int length = 12 + payload;
        srtp_protect(session, packet.data(), &length);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * payload);
    srtp_dealloc(session);
}
#endif

#ifdef HAVE_OPENSSL
void bench_openssl_aes_block(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The key is set once outside the loop, and ECB takes no initialization vector, hence the last
    // null.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key_and_salt, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    unsigned char block[16] = {1, 2, 3};
    for (auto _ : state) {
        int out = 0;
        EVP_EncryptUpdate(ctx, block, &out, block, 16);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
    EVP_CIPHER_CTX_free(ctx);
}
#endif

void register_all() {
#ifdef HAVE_SRTP2
    // The entries differ only in the peer function: without the library it is null and our
    // benchmark is still registered.
    const bench_pair protect[] = {{"srtp_protect", bench_ours_protect, bench_libsrtp_protect}};
#else
    const bench_pair protect[] = {{"srtp_protect", bench_ours_protect, nullptr}};
#endif
    register_pairs(protect, payload_sizes, "peer");
#ifdef HAVE_OPENSSL
    const bench_pair block[] = {{"aes_block", bench_ours_aes_block, bench_openssl_aes_block}};
#else
    const bench_pair block[] = {{"aes_block", bench_ours_aes_block, nullptr}};
#endif
    register_pairs(block, block_sizes, "peer");
}

}  // namespace

int main(int argc, char** argv) { return run_with_summary(argc, argv, "peer", register_all); }
