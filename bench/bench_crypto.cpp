// Our DES, Triple DES and RC4 throughput and our RSA-1024 private operation
// (with CRT) beside OpenSSL's libcrypto (its legacy provider for DES and
// RC4) on the same keys and buffers, with a summary table of the ratios.
// Ours alone: the writing of a decrypted 128-byte block whose value begins
// with 0, 1 or 64 zero bytes, which must take the same time for each.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_summary.h"
#include "foundation/random_bytes.h"
#include "security/big_number.h"
#include "security/des.h"
#include "security/rc4.h"
#include "security/rsa.h"

#ifdef HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#endif

namespace {

const int sizes[] = {64, 1024, 16384};

const str& key24() {
    static const str key = random_bytes(24);
    return key;
}

const str& iv8() {
    static const str iv = random_bytes(8);
    return iv;
}

// One TLS record's worth: the context is started afresh for every buffer,
// as the record layer does.
void bench_ours_des(benchmark::State& state, int triple) {
    const str data = random_bytes(static_cast<int>(state.range(0)));
    const int key_length = triple ? 24 : 8;
    for (auto _ : state) {
        des_cbc context;
        des_cbc_start(0, iv8(), key24().substr(0, key_length), key_length, 16, context, triple);
        str out;
        for (int i = 0; i < data.length(); i += 8) {
            str block;
            des_cbc_encrypt(data.substr(i, 8), block, context, triple);
            out += block;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void bench_ours_des_cbc(benchmark::State& state) { bench_ours_des(state, 0); }
void bench_ours_des3_cbc(benchmark::State& state) { bench_ours_des(state, 1); }

void bench_ours_rc4(benchmark::State& state) {
    const str data = random_bytes(static_cast<int>(state.range(0)));
    rc4_state context;
    rc4_setup(context, key24().substr(0, 16));
    for (auto _ : state) benchmark::DoNotOptimize(rc4_crypt(context, data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#ifdef HAVE_OPENSSL
// Loaded once: single DES and RC4 live in the legacy provider.
bool load_providers() {
    static const bool loaded =
        OSSL_PROVIDER_load(nullptr, "legacy") != nullptr && OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    return loaded;
}

void bench_openssl_cipher(benchmark::State& state, const char* name, bool with_iv) {
    if (!load_providers()) {
        state.SkipWithError("no legacy provider");
        return;
    }
    const str data = random_bytes(static_cast<int>(state.range(0)));
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(static_cast<size_t>(data.length()) + 32, '\0');
    const auto* key = reinterpret_cast<const unsigned char*>(key24().data());
    const auto* iv = with_iv ? reinterpret_cast<const unsigned char*>(iv8().data()) : nullptr;
    bool keyed = false;
    for (auto _ : state) {
        // The block ciphers are keyed per record, as ours are; RC4 once.
        if (with_iv || !keyed) {
            EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            keyed = true;
        }
        int n = 0;
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                          reinterpret_cast<const unsigned char*>(data.data()), data.length());
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void bench_openssl_des_cbc(benchmark::State& state) { bench_openssl_cipher(state, "DES-CBC", true); }
void bench_openssl_des3_cbc(benchmark::State& state) { bench_openssl_cipher(state, "DES-EDE3-CBC", true); }
void bench_openssl_rc4(benchmark::State& state) { bench_openssl_cipher(state, "RC4", false); }

// One RSA-1024 key made by OpenSSL, also held in our key record (built from
// its primes), and an input below the modulus.
struct shared_rsa_key {
    EVP_PKEY* pkey = nullptr;
    rsa_key ours;
    str input;
    bool ok = false;

    shared_rsa_key() {
        pkey = EVP_RSA_gen(1024);
        BIGNUM *p = nullptr, *q = nullptr;
        if (!pkey || !EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) ||
            !EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &q))
            return;
        char* p_hex = BN_bn2hex(p);
        char* q_hex = BN_bn2hex(q);
        ok = rsa_key_from_primes("10001", p_hex, q_hex, ours) == 1;
        OPENSSL_free(p_hex);
        OPENSSL_free(q_hex);
        BN_free(p);
        BN_free(q);
        input = str(static_cast<char>(0), 1) + random_bytes(127);
    }
};

shared_rsa_key& rsa_keys() {
    static shared_rsa_key keys;
    return keys;
}

void bench_openssl_rsa_private(benchmark::State& state) {
    shared_rsa_key& k = rsa_keys();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    if (!k.ok || !ctx || EVP_PKEY_decrypt_init(ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0) {
        state.SkipWithError("no OpenSSL key");
        EVP_PKEY_CTX_free(ctx);
        return;
    }
    unsigned char out[256];
    for (auto _ : state) {
        size_t n = sizeof out;
        EVP_PKEY_decrypt(ctx, out, &n, reinterpret_cast<const unsigned char*>(k.input.data()),
                         static_cast<size_t>(k.input.length()));
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void bench_ours_rsa_private(benchmark::State& state) {
    shared_rsa_key& k = rsa_keys();
    if (!k.ok) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(rsa_private_raw(k.input, k.ours));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
#else
// The RSA figure needs a key made by OpenSSL.
void bench_ours_rsa_private(benchmark::State& state) { state.SkipWithError("needs OpenSSL for its key"); }
#endif

// The argument is the count of leading zero bytes of the 128-byte value.
void bench_ours_block_bytes(benchmark::State& state) {
    const int zeros = static_cast<int>(state.range(0));
    big_number value;
    if (!value.ok() || !mp_from_bytes(*value.get(), str(static_cast<char>(0), zeros) +
                                                        str(static_cast<char>(0x80), 1) + random_bytes(127 - zeros))) {
        state.SkipWithError("no number");
        return;
    }
    // Room for every digit, as the private operation gives its result.
    if (mp_grow(value.get(), 20) != MP_OKAY) state.SkipWithError("no room");
    for (auto _ : state) benchmark::DoNotOptimize(mp_to_bytes_constant_time(*value.get(), 128));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void register_all() {
    const bench_pair entries[] = {
#ifdef HAVE_OPENSSL
        {"des_cbc", bench_ours_des_cbc, bench_openssl_des_cbc},
        {"des_ede3_cbc", bench_ours_des3_cbc, bench_openssl_des3_cbc},
        {"rc4", bench_ours_rc4, bench_openssl_rc4},
#else
        {"des_cbc", bench_ours_des_cbc, nullptr},
        {"des_ede3_cbc", bench_ours_des3_cbc, nullptr},
        {"rc4", bench_ours_rc4, nullptr},
#endif
    };
    register_pairs(entries, sizes, "openssl");

    // The argument is the key size in bits.
    benchmark::RegisterBenchmark("rsa_private/ours", bench_ours_rsa_private)->Arg(1024);
    benchmark::RegisterBenchmark("rsa_block_bytes/ours", bench_ours_block_bytes)->Arg(0)->Arg(1)->Arg(64);
#ifdef HAVE_OPENSSL
    benchmark::RegisterBenchmark("rsa_private/openssl", bench_openssl_rsa_private)->Arg(1024);
#endif
}

}  // namespace

int main(int argc, char** argv) { return run_with_summary(argc, argv, "openssl", register_all); }
