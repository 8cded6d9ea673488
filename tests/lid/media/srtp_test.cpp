// AES and the media channels' SRTP: the block cipher against the published
// example, the key derivation and keystream against the published SRTP
// test vectors, the counter of a packet, and packets exchanged with
// libsrtp2 (AES-CM 128 without authentication).
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lid/media/aes.h"
#include "lid/media/srtp.h"

#ifdef HAVE_SRTP2
#include <srtp2/srtp.h>
#endif

namespace {

std::vector<unsigned char> hex(const std::string& h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

str bytes(const std::vector<unsigned char>& v) { return str(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size())); }

std::string hex_of(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string hex_of(const str& s) { return hex_of(reinterpret_cast<const unsigned char*>(s.data()), static_cast<size_t>(s.length())); }

// Every case runs on the round tables and, where the processor has them,
// on its AES instructions.
class Srtp : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        init_boxes();
        aes_allow_instructions(GetParam());
        if (GetParam() && !aes_uses_instructions()) GTEST_SKIP() << "no AES instructions here";
    }
    void TearDown() override { aes_allow_instructions(true); }
};

TEST_P(Srtp, AesBlockMatchesTheStandardsExampleAndDecryptsBack) {
    aes_ctx ctx;
    aes_init(ctx, bytes(hex("000102030405060708090a0b0c0d0e0f")), 4);
    EXPECT_EQ(ctx.Nr, 10);
    const str cipher = aes_encrypt(ctx, bytes(hex("00112233445566778899aabbccddeeff")));
    EXPECT_EQ(hex_of(cipher), "69c4e0d86a7b0430d8cdb78070b4c55a");
    unsigned char back[16];
    aes_decrypt(ctx, reinterpret_cast<const unsigned char*>(cipher.data()), back);
    EXPECT_EQ(hex_of(back, 16), "00112233445566778899aabbccddeeff");

    // A 256-bit key (the same example's longer form).
    aes_init(ctx, bytes(hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")), 8);
    EXPECT_EQ(hex_of(aes_encrypt(ctx, bytes(hex("00112233445566778899aabbccddeeff")))),
              "8ea2b7ca516745bfeafc49904b496089");

    // Keys shorter than one word do not break the schedule.
    aes_init(ctx, str("ab"), 0);
    EXPECT_EQ(ctx.Nk, 1);
    EXPECT_EQ(aes_encrypt(ctx, str("x")).length(), 16);
}

TEST_P(Srtp, KeystreamMatchesTheCounterModeVectors) {
    aes_ctx ctx;
    aes_init(ctx, bytes(hex("2B7E151628AED2A6ABF7158809CF4F3C")), 4);
    const std::vector<unsigned char> counter = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
    std::memcpy(ctx.counter, counter.data(), 16);
    str stream;
    aes_encrypt_block(ctx, stream, 44);
    EXPECT_EQ(hex_of(stream), "e03ead0935c95e80e166b16dd92b4eb4"
                              "d23513162b02d0f72a43a2fe4a5f97ab"
                              "41e95b3bb0a2e8dd47790" "1e4");
    EXPECT_EQ(hex_of(ctx.counter, 16), "f0f1f2f3f4f5f6f7f8f9fafbfcfd0000") << "the counter block stays";

    // The whole 128-bit counter carries: ...FEFFFF + 1 = ...FF0000 (the two
    // blocks as OpenSSL's AES-128-ECB gives them); an offset into the stream
    // gives the same bytes.
    const std::vector<unsigned char> top = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFEFFFF");
    unsigned char zero[32] = {}, out[32];
    aes_ctr_xor(ctx, top.data(), 0, zero, out, 32);
    EXPECT_EQ(hex_of(out, 32), "e4c9a28737b14e9210b9d9321917f8efaf7f50663284d929199131cbe09ecfdb");
    unsigned char tail[20];
    aes_ctr_xor(ctx, top.data(), 12, zero, tail, 20);
    EXPECT_EQ(hex_of(tail, 20), hex_of(out + 12, 20));

    // A carry out of the low 64 bits of the counter, over a longer stream.
    const std::vector<unsigned char> middle = hex("00000000000000AAFFFFFFFFFFFFFFFE");
    unsigned char zeros[80] = {}, stream80[80];
    aes_ctr_xor(ctx, middle.data(), 0, zeros, stream80, 80);
    const char* blocks[] = {"00000000000000AAFFFFFFFFFFFFFFFE", "00000000000000AAFFFFFFFFFFFFFFFF",
                            "00000000000000AB0000000000000000", "00000000000000AB0000000000000001",
                            "00000000000000AB0000000000000002"};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(hex_of(stream80 + 16 * i, 16), hex_of(aes_encrypt(ctx, bytes(hex(blocks[i]))))) << i;
}

TEST_P(Srtp, KeyDerivationMatchesTheSrtpVectors) {
    srtp_ctx ctx;
    srtp_init(ctx, bytes(hex("E1F97A0D3E018BE0D64FA32C06DE4139")), bytes(hex("0EC675AD498AFEEBB6960B3AABE6")), 7);
    EXPECT_EQ(hex_of(ctx.srtp.session_key, 16), "c61e7a93744f39ee10734afe3ff7a087");
    EXPECT_EQ(hex_of(ctx.srtp.session_salt, 16), "30cbbc08863d8c85d49db34a9ae10000");
    EXPECT_EQ(hex_of(ctx.srtp.session_auth_key, 20), "cebe321f6ff7716b6fd4ab49af256a156d38baa4");
    EXPECT_EQ(ctx.srtp.next_index, 9159);
    EXPECT_EQ(ctx.ssrc, 7u);
    // The context now encrypts with the session key.
    aes_ctx session;
    aes_init(session, bytes(hex("c61e7a93744f39ee10734afe3ff7a087")), 4);
    EXPECT_EQ(hex_of(aes_encrypt(ctx.srtp, str("0123456789abcdef"))), hex_of(aes_encrypt(session, str("0123456789abcdef"))));
    // SRTCP's labels give other material.
    EXPECT_NE(hex_of(ctx.srtcp.session_key, 16), hex_of(ctx.srtp.session_key, 16));
}

TEST_P(Srtp, PacketCounterCarriesSequenceAndReversedSsrc) {
    srtp_ctx ctx;
    srtp_init(ctx, str("0123456789abcdef"), str("ABCDEFGHIJKLMN"), 0);
    const unsigned char* S = ctx.srtp.session_salt;
    unsigned char c[16];
    srtp_packet_counter(ctx, 0x1234, 0x11223344, c);
    const unsigned char want_ssrc[4] = {0x44, 0x33, 0x22, 0x11};
    for (int i = 0; i < 4; i++) EXPECT_EQ(c[4 + i], S[4 + i] ^ want_ssrc[i]) << i;
    EXPECT_EQ(c[12], S[12] ^ 0x12);
    EXPECT_EQ(c[13], S[13] ^ 0x34);
    for (int i : {0, 1, 2, 3, 8, 9, 10, 11, 14, 15}) EXPECT_EQ(c[i], S[i]) << i;

    // The same through the setters on the context's own counter.
    ctx.ssrc = 0x11223344;
    srtp_set_index(ctx, 0x1234);
    srtp_set_local_ssrc(ctx);
    EXPECT_EQ(hex_of(ctx.srtp.counter, 16), hex_of(c, 16));

    // Only the low 16 bits of the sequence number count.
    unsigned char a[16], b[16];
    srtp_packet_counter(ctx, 5, 9, a);
    srtp_packet_counter(ctx, 65541, 9, b);
    EXPECT_EQ(hex_of(a, 16), hex_of(b, 16));

    // A 172-byte payload: encrypt with one context, decrypt with another
    // made from the same key and given the sender's SSRC.
    std::string text(172, '\0');
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>(i * 7);
    srtp_ctx sender, receiver;
    srtp_init(sender, str("0123456789abcdef"), str("ABCDEFGHIJKLMN"), 0xCAFEF00D);
    srtp_init(receiver, str("0123456789abcdef"), str("ABCDEFGHIJKLMN"), 0);
    str sealed, opened;
    srtp_encrypt(sender, str(text.data(), 172), sealed, 77);
    EXPECT_EQ(sealed.length(), 172);
    EXPECT_NE(hex_of(sealed), hex_of(str(text.data(), 172)));
    srtp_decrypt(receiver, sealed, opened, 77, 0xCAFEF00D);
    EXPECT_EQ(hex_of(opened), hex_of(str(text.data(), 172)));
    srtp_decrypt(receiver, sealed, opened, 78, 0xCAFEF00D);
    EXPECT_NE(hex_of(opened), hex_of(str(text.data(), 172))) << "another packet's keystream";
}

#ifdef HAVE_SRTP2

// One libsrtp2 session of AES-CM 128 without authentication.
struct libsrtp_session {
    srtp_t session = nullptr;
    libsrtp_session(const std::vector<unsigned char>& key_and_salt, bool inbound, uint32_t ssrc) {
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_aes_cm_128_null_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_null_auth(&policy.rtcp);
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_specific;
        policy.ssrc.value = ssrc;
        policy.key = const_cast<unsigned char*>(key_and_salt.data());
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    }
    ~libsrtp_session() { srtp_dealloc(session); }
};

std::vector<unsigned char> rtp_packet(uint16_t sequence, uint32_t ssrc, const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> p = {0x80, 0, static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence),
                                    0, 0, 0x10, 0, static_cast<unsigned char>(ssrc >> 24), static_cast<unsigned char>(ssrc >> 16),
                                    static_cast<unsigned char>(ssrc >> 8), static_cast<unsigned char>(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

class SrtpWithLibsrtp : public Srtp {
protected:
    static void SetUpTestSuite() { srtp_init(); }

    void SetUp() override {
        Srtp::SetUp();
        key_and_salt = hex("E1F97A0D3E018BE0D64FA32C06DE41390EC675AD498AFEEBB6960B3AABE6");
        for (int i = 0; i < 160; i++) payload.push_back(static_cast<unsigned char>(i * 13 + 5));
    }

    void init_ours(srtp_ctx& ctx, uint32_t ssrc) {
        const str all = bytes(key_and_salt);
        srtp_init(ctx, all.substr(0, 16), all.substr(16, 14), ssrc);
    }

    std::vector<unsigned char> key_and_salt;
    std::vector<unsigned char> payload;
};

// An SSRC whose bytes read the same both ways: there the two counters agree.
constexpr uint32_t palindrome_ssrc = 0x1A2B2B1A;

TEST_P(SrtpWithLibsrtp, OurPacketsOpenInLibsrtpAndTheirsInOurs) {
    srtp_ctx ours;
    init_ours(ours, palindrome_ssrc);
    libsrtp_session in(key_and_salt, true, 0);
    libsrtp_session out(key_and_salt, false, palindrome_ssrc);
    for (uint16_t sequence : {1, 2, 3, 500, 40000}) {
        SCOPED_TRACE(sequence);
        std::vector<unsigned char> packet = rtp_packet(sequence, palindrome_ssrc, payload);
        srtp_crypt(ours, packet.data() + 12, 160, sequence, palindrome_ssrc);
        int length = static_cast<int>(packet.size());
        ASSERT_EQ(srtp_unprotect(in.session, packet.data(), &length), srtp_err_status_ok);
        ASSERT_EQ(length, 172) << "no tag";
        EXPECT_EQ(std::vector<unsigned char>(packet.begin() + 12, packet.end()), payload);

        std::vector<unsigned char> theirs = rtp_packet(sequence, palindrome_ssrc, payload);
        theirs.resize(theirs.size() + SRTP_MAX_TRAILER_LEN);
        length = 172;
        ASSERT_EQ(srtp_protect(out.session, theirs.data(), &length), srtp_err_status_ok);
        ASSERT_EQ(length, 172);
        srtp_ctx receiver;
        init_ours(receiver, 0);
        srtp_crypt(receiver, theirs.data() + 12, 160, sequence, palindrome_ssrc);
        EXPECT_EQ(std::vector<unsigned char>(theirs.begin() + 12, theirs.begin() + 172), payload);
    }
}

TEST_P(SrtpWithLibsrtp, OurCounterTakesTheSsrcReversedAndKeepsNoRollOver) {
    // SSRC 11 22 33 44: our keystream is the one libsrtp2 uses for the
    // SSRC 44 33 22 11.
    srtp_ctx ours;
    init_ours(ours, 0x11223344);
    std::vector<unsigned char> packet = rtp_packet(7, 0x11223344, payload);
    srtp_crypt(ours, packet.data() + 12, 160, 7, 0x11223344);
    {
        libsrtp_session in(key_and_salt, true, 0);
        std::vector<unsigned char> copy = packet;
        int length = 172;
        ASSERT_EQ(srtp_unprotect(in.session, copy.data(), &length), srtp_err_status_ok);
        EXPECT_NE(std::vector<unsigned char>(copy.begin() + 12, copy.end()), payload);
    }
    {
        libsrtp_session in(key_and_salt, true, 0);
        std::vector<unsigned char> copy = packet;
        copy[8] = 0x44, copy[9] = 0x33, copy[10] = 0x22, copy[11] = 0x11;
        int length = 172;
        ASSERT_EQ(srtp_unprotect(in.session, copy.data(), &length), srtp_err_status_ok);
        EXPECT_EQ(std::vector<unsigned char>(copy.begin() + 12, copy.end()), payload);
    }

    // After the sequence number wraps libsrtp2 counts a roll-over; our
    // counter stays at roll-over 0, so the packets after the wrap differ.
    libsrtp_session out(key_and_salt, false, palindrome_ssrc);
    for (int sequence : {65534, 65535, 0}) {
        std::vector<unsigned char> theirs = rtp_packet(static_cast<uint16_t>(sequence), palindrome_ssrc, payload);
        theirs.resize(theirs.size() + SRTP_MAX_TRAILER_LEN);
        int length = 172;
        ASSERT_EQ(srtp_protect(out.session, theirs.data(), &length), srtp_err_status_ok);
        srtp_ctx receiver;
        init_ours(receiver, 0);
        srtp_crypt(receiver, theirs.data() + 12, 160, static_cast<unsigned>(sequence), palindrome_ssrc);
        const bool same = std::vector<unsigned char>(theirs.begin() + 12, theirs.begin() + 172) == payload;
        EXPECT_EQ(same, sequence != 0) << sequence;
    }
}

#else

// Built without libsrtp2: the tests that exchange packets with it are here
// all the same and skip with the reason, so that such a build does not pass
// them in silence.
class SrtpWithLibsrtp : public Srtp {
protected:
    void SetUp() override {
        GTEST_SKIP() << "libsrtp2 was not found when the tests were configured (Debian package libsrtp2-dev)";
    }
};

TEST_P(SrtpWithLibsrtp, OurPacketsOpenInLibsrtpAndTheirsInOurs) {}
TEST_P(SrtpWithLibsrtp, OurCounterTakesTheSsrcReversedAndKeepsNoRollOver) {}

#endif

INSTANTIATE_TEST_SUITE_P(Rounds, SrtpWithLibsrtp, ::testing::Values(false, true));

INSTANTIATE_TEST_SUITE_P(Rounds, Srtp, ::testing::Values(false, true));

}  // namespace
