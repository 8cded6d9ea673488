// Throughput of our MD5, SHA-1 and HMAC-SHA1 beside OpenSSL's libcrypto on
// the same buffers, with a summary table of both figures and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/hmac.h"
#include "foundation/md5.h"
#include "foundation/sha1.h"
#include "bench_summary.h"

#ifdef HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

namespace {

// A 64-byte message fills one MD5 or SHA-1 block and its padding needs a second, so the smallest
// size mostly shows the cost per call and the largest the bulk rate.
const int sizes[] = {64, 1024, 65536};

// The bytes are a fixed pattern, so each run and both libraries hash the same data: k = 0, 1, 2
// give 7, 138 and 13 (269 & 0xff). As 131 is odd, the pattern passes through all 256 values before
// it repeats.
str buffer_of(int n) {
    std::string s(static_cast<size_t>(n), '\0');
    for (int k = 0; k < n; k++) s[static_cast<size_t>(k)] = static_cast<char>((k * 131 + 7) & 0xff);
    return str(s.data(), n);
}

// Both HMAC benchmarks take this key. Its 20 bytes are below SHA-1's 64-byte block, so HMAC pads
// it and does not hash it first.
const str& hmac_key() {
    static const str key("0123456789abcdefghij");
    return key;
}

void bench_ours_md5(benchmark::State& state) {
    const str data = buffer_of(static_cast<int>(state.range(0)));
    // The buffer is built before the loop and stays out of the timing; DoNotOptimize keeps the
    // compiler from discarding the unused digest.
    for (auto _ : state) benchmark::DoNotOptimize(auth_md5_bin(data));
    // Widened to 64 bits before multiplying: 100,000 iterations of 65536 bytes are 6,553,600,000,
    // too many for 32 bits.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void bench_ours_sha1(benchmark::State& state) {
    const str data = buffer_of(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(auth_sha1(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void bench_ours_hmac_sha1(benchmark::State& state) {
    const str data = buffer_of(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(hmac_sha(hmac_key(), data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#ifdef HAVE_OPENSSL
// One fetched digest and one context for the whole run, as a program that
// hashes many messages would use them.
void bench_openssl_digest(benchmark::State& state, const char* name) {
    const str data = buffer_of(static_cast<int>(state.range(0)));
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_length = 0;
    for (auto _ : state) {
        // A finished context takes no more data until it is initialised again, so each pass starts
        // here.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), static_cast<size_t>(data.length()));
        EVP_DigestFinal_ex(ctx, out, &out_length);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void bench_openssl_md5(benchmark::State& state) { bench_openssl_digest(state, "MD5"); }

void bench_openssl_sha1(benchmark::State& state) { bench_openssl_digest(state, "SHA1"); }

// The key is set for every message, as our HMAC takes it with every call.
void bench_openssl_hmac_sha1(benchmark::State& state) {
    const str data = buffer_of(static_cast<int>(state.range(0)));
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // A writable array, since the parameter constructor takes a non-const char pointer. The
    // parameter only points at it, so it must live as long as the loop uses params.
    char digest_name[] = "SHA1";
    // Size 0 lets OpenSSL measure the name itself; the end entry terminates the array.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    const str& key = hmac_key();
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t out_length = 0;
    for (auto _ : state) {
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), static_cast<size_t>(key.length()),
                     params);
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), static_cast<size_t>(data.length()));
        EVP_MAC_final(ctx, out, &out_length, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
#endif

void register_all() {
    // Without OpenSSL the second function is null, while the names and their order stay the same.
    const bench_pair entries[] = {
#ifdef HAVE_OPENSSL
        {"md5", bench_ours_md5, bench_openssl_md5},
        {"sha1", bench_ours_sha1, bench_openssl_sha1},
        {"hmac_sha1", bench_ours_hmac_sha1, bench_openssl_hmac_sha1},
#else
        {"md5", bench_ours_md5, nullptr},
        {"sha1", bench_ours_sha1, nullptr},
        {"hmac_sha1", bench_ours_hmac_sha1, nullptr},
#endif
    };
    register_pairs(entries, sizes, "openssl");
}

}  // namespace

int main(int argc, char** argv) { return run_with_summary(argc, argv, "openssl", register_all); }
