// RSA keys and operations on libtommath.
#include "security/rsa.h"

#include <cstdint>
#include <vector>

#include "security/big_number.h"
#include "foundation/random_bytes.h"

namespace {

// Work buffers of the raw operations: inputs and outputs beyond this are
// refused.
const int raw_limit = 4096;

#define RSA_KEY_NUMBERS(k) &(k).e, &(k).d, &(k).N, &(k).qP, &(k).pQ, &(k).dP, &(k).dQ, &(k).p, &(k).q

bool copy_numbers(rsa_key& to, const rsa_key& from) {
    return mp_copy(&from.e, &to.e) == MP_OKAY && mp_copy(&from.d, &to.d) == MP_OKAY &&
           mp_copy(&from.N, &to.N) == MP_OKAY && mp_copy(&from.qP, &to.qP) == MP_OKAY &&
           mp_copy(&from.pQ, &to.pQ) == MP_OKAY && mp_copy(&from.dP, &to.dP) == MP_OKAY &&
           mp_copy(&from.dQ, &to.dQ) == MP_OKAY && mp_copy(&from.p, &to.p) == MP_OKAY &&
           mp_copy(&from.q, &to.q) == MP_OKAY;
}

void zero_numbers(rsa_key& key) {
    for (mp_int* n : {RSA_KEY_NUMBERS(key)}) mp_zero(n);
}

// The private operation on x itself: CRT for type 2, x^d mod N for type 0.
bool private_operation(const mp_int& x, mp_int& y, const rsa_key& key) {
    if (key.type == 0) return mp_exptmod(&x, &key.d, &key.N, &y) == MP_OKAY;
    big_number a, b;
    if (!a.ok() || !b.ok()) return false;
    return mp_exptmod(&x, &key.dP, &key.p, a.get()) == MP_OKAY &&
           mp_exptmod(&x, &key.dQ, &key.q, b.get()) == MP_OKAY &&
           mp_mulmod(a.get(), &key.qP, &key.N, a.get()) == MP_OKAY &&
           mp_mulmod(b.get(), &key.pQ, &key.N, b.get()) == MP_OKAY && mp_addmod(a.get(), b.get(), &key.N, &y) == MP_OKAY;
}

// y := x^e mod N, or the private operation; false when a step fails. The
// private operation is blinded: it works on x·r^e for the random r of the
// key's blinding pair and multiplies the result by r^-1, so that its timing
// tells nothing of x.
bool exptmod_number(const mp_int& x, mp_int& y, bool public_operation, const rsa_key& key) {
    if (public_operation) return mp_exptmod(&x, &key.e, &key.N, &y) == MP_OKAY;
    if (mp_cmp_d(&key.e, 1) != MP_GT) return false;  // no public exponent to blind with
    const mp_int* vi = nullptr;
    const mp_int* vf = nullptr;
    big_number blinded;
    if (!blinded.ok() || !key.blinding.next(key.N, key.e, vi, vf)) return false;
    return mp_mulmod(&x, vi, &key.N, blinded.get()) == MP_OKAY && private_operation(*blinded.get(), y, key) &&
           mp_mulmod(&y, vf, &key.N, &y) == MP_OKAY;
}

// The private operation on a number below N (N itself included, as
// rsa_exptmod takes it), as many bytes as N has; empty on failure.
str private_operation_padded(const mp_int& x, const rsa_key& key) {
    if (key.type != 0 && key.type != 2) return str();
    if (mp_cmp(&key.N, &x) == MP_LT) return str();
    big_number y;
    if (!y.ok() || !exptmod_number(x, *y.get(), false, key)) return str();
    // Room for every digit the bytes are read from, so that none is skipped
    // for a result that happens to be short.
    if (mp_grow(y.get(), key.N.used + 1) != MP_OKAY) return str();
    return mp_to_bytes_constant_time(*y.get(), static_cast<int>(mp_ubin_size(&key.N)));
}

// The raw operation on a byte string, minimal-length output.
str raw_operation(const str& input, const rsa_key& key, int which) {
    if (input.length() > raw_limit) return str();
    std::vector<unsigned char> out(raw_limit);
    int length = raw_limit;
    if (!rsa_exptmod(reinterpret_cast<const unsigned char*>(input.data()), input.length(), out.data(), length, which,
                     key))
        return str();
    return str(reinterpret_cast<const char*>(out.data()), length);
}

// The public operation under a key given as bytes, the result as exactly as
// many bytes as the modulus has; empty on failure or an input that is not
// below the modulus.
str public_operation_padded(const str& modulus, const str& exponent, const str& input) {
    big_number n, e, x, y;
    if (!n.ok() || !e.ok() || !x.ok() || !y.ok()) return str();
    if (!mp_from_bytes(*n.get(), modulus) || !mp_from_bytes(*e.get(), exponent) || !mp_from_bytes(*x.get(), input))
        return str();
    if (mp_cmp_d(n.get(), 2) != MP_GT || mp_iszero(e.get()) || mp_cmp(x.get(), n.get()) != MP_LT) return str();
    if (mp_exptmod(x.get(), e.get(), n.get(), y.get()) != MP_OKAY) return str();
    return mp_to_bytes(*y.get(), static_cast<int>(mp_ubin_size(n.get())));
}

// 0xFF when a equals b, else 0, without a branch on the values.
uint8_t equal_mask(unsigned a, unsigned b) {
    const unsigned diff = a ^ b;
    return static_cast<uint8_t>(((diff | (0u - diff)) >> 31) - 1);
}

}  // namespace

rsa_key::rsa_key() : e{}, d{}, N{}, qP{}, pQ{}, dP{}, dQ{}, p{}, q{} {
    // On failure the numbers keep no digits and every operation fails.
    if (mp_init_multi(RSA_KEY_NUMBERS(*this), nullptr) != MP_OKAY) type = 1;
}

rsa_key::~rsa_key() { mp_clear_multi(RSA_KEY_NUMBERS(*this), nullptr); }

rsa_key::rsa_key(const rsa_key& other) : rsa_key() {
    if (copy_numbers(*this, other)) type = other.type;
}

rsa_key& rsa_key::operator=(const rsa_key& other) {
    if (this != &other) {
        if (copy_numbers(*this, other))
            type = other.type;
        else
            zero_numbers(*this);
    }
    return *this;
}

int rsa_key_from_primes(const char* e_hex, const char* p_hex, const char* q_hex, rsa_key& key) {
    big_number e, p, q, p1, q1, phi, inverse;
    bool ok = e.ok() && p.ok() && q.ok() && p1.ok() && q1.ok() && phi.ok() && inverse.ok() && e_hex && p_hex &&
              q_hex && mp_from_hex(*e.get(), e_hex) && mp_from_hex(*p.get(), p_hex) && mp_from_hex(*q.get(), q_hex);
    // Exponent and primes of 0 or 1 make no key.
    ok = ok && mp_cmp_d(e.get(), 1) == MP_GT && mp_cmp_d(p.get(), 1) == MP_GT && mp_cmp_d(q.get(), 1) == MP_GT;
    ok = ok && mp_sub_d(p.get(), 1, p1.get()) == MP_OKAY && mp_sub_d(q.get(), 1, q1.get()) == MP_OKAY &&
         mp_mul(p1.get(), q1.get(), phi.get()) == MP_OKAY;
    ok = ok && mp_copy(e.get(), &key.e) == MP_OKAY && mp_invmod(e.get(), phi.get(), &key.d) == MP_OKAY &&
         mp_mul(p.get(), q.get(), &key.N) == MP_OKAY && mp_mod(&key.d, p1.get(), &key.dP) == MP_OKAY &&
         mp_mod(&key.d, q1.get(), &key.dQ) == MP_OKAY;
    ok = ok && mp_invmod(q.get(), p.get(), inverse.get()) == MP_OKAY &&
         mp_mulmod(inverse.get(), q.get(), &key.N, &key.qP) == MP_OKAY;
    ok = ok && mp_invmod(p.get(), q.get(), inverse.get()) == MP_OKAY &&
         mp_mulmod(inverse.get(), p.get(), &key.N, &key.pQ) == MP_OKAY;
    ok = ok && mp_copy(p.get(), &key.p) == MP_OKAY && mp_copy(q.get(), &key.q) == MP_OKAY;
    if (!ok) {
        zero_numbers(key);
        return 0;
    }
    // Shrinking only gives back spare digits; a failure changes no value.
    for (mp_int* n : {RSA_KEY_NUMBERS(key)}) {
        if (mp_shrink(n) != MP_OKAY) continue;
    }
    key.type = 2;
    return 1;
}

int rsa_exptmod(const unsigned char* input, int input_length, unsigned char* output, int& output_length, int which,
                const rsa_key& key) {
    const bool public_operation = which != 0;
    if (!public_operation && key.type != 0 && key.type != 2) return 0;
    if (input_length < 0 || output_length < 0) return 0;
    big_number x, y;
    if (!x.ok() || !y.ok()) return 0;
    if (input_length > 0 && mp_from_ubin(x.get(), input, static_cast<size_t>(input_length)) != MP_OKAY) return 0;
    if (mp_cmp(&key.N, x.get()) == MP_LT) return 0;
    if (!exptmod_number(*x.get(), *y.get(), public_operation, key)) return 0;
    const size_t size = mp_ubin_size(y.get());
    if (size > static_cast<size_t>(output_length)) return 0;
    size_t written = 0;
    if (size && mp_to_ubin(y.get(), output, size, &written) != MP_OKAY) return 0;
    output_length = static_cast<int>(size);
    return 1;
}

str rsa_private_raw(const str& input, const rsa_key& key) {
    if (key.type != 0 && key.type != 2) return str();
    return raw_operation(input, key, 0);
}

str rsa_public_raw(const str& input, const rsa_key& key) { return raw_operation(input, key, 1); }

str rsa_private_padded(const str& input, const rsa_key& key) {
    big_number x;
    if (input.length() > raw_limit || !x.ok() || !mp_from_bytes(*x.get(), input)) return str();
    return private_operation_padded(*x.get(), key);
}

str rsa_pkcs1_encrypt(const str& modulus, const str& exponent, const str& message) {
    big_number n;
    if (!n.ok() || !mp_from_bytes(*n.get(), modulus)) return str();
    const int k = static_cast<int>(mp_ubin_size(n.get()));
    const int padding = k - 3 - message.length();
    if (padding < 8) return str();
    const str filler = random_hex_digits(static_cast<unsigned>(padding));
    if (filler.length() != padding) return str();
    const str block = str(static_cast<char>(0), static_cast<char>(2)) + filler + str(static_cast<char>(0), 1) + message;
    return public_operation_padded(modulus, exponent, block);
}

str rsa_pkcs1_decrypt_premaster(const rsa_key& key, const str& encrypted, int length, const str& version) {
    const str fallback = random_bytes(length);
    if (length <= 0 || fallback.length() != length) return str();
    if (version.length() > length) return fallback;
    const int k = static_cast<int>(mp_ubin_size(&key.N));
    // Lengths are public: a ciphertext or message that cannot fit the
    // modulus needs no care.
    if (k - length - 3 < 8 || encrypted.length() != k) return fallback;
    big_number x;
    if (!x.ok() || !mp_from_bytes(*x.get(), encrypted) || mp_cmp(x.get(), &key.N) != MP_LT) return fallback;
    // The block comes out at the modulus's length whatever its leading bytes
    // hold: a shorter block would tell that they were zero.
    const str block = private_operation_padded(*x.get(), key);
    if (block.length() != k) return fallback;

    // Every check runs on every byte; only the mask says how they went.
    const int separator = k - length - 1;
    uint8_t good = equal_mask(static_cast<uint8_t>(block[0]), 0) & equal_mask(static_cast<uint8_t>(block[1]), 2);
    for (int i = 2; i < separator; i++) good &= static_cast<uint8_t>(~equal_mask(static_cast<uint8_t>(block[i]), 0));
    good &= equal_mask(static_cast<uint8_t>(block[separator]), 0);
    for (int i = 0; i < version.length(); i++)
        good &= equal_mask(static_cast<uint8_t>(block[separator + 1 + i]), static_cast<uint8_t>(version[i]));
    std::vector<char> out(static_cast<size_t>(length));
    for (int i = 0; i < length; i++) {
        out[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint8_t>(block[separator + 1 + i]) & good) |
                                                        (static_cast<uint8_t>(fallback[i]) & ~good));
    }
    return str(out.data(), length);
}

bool rsa_pkcs1_verify(const str& modulus, const str& exponent, const str& signature, const str& digest_info) {
    big_number n;
    if (!n.ok() || !mp_from_bytes(*n.get(), modulus)) return false;
    const int k = static_cast<int>(mp_ubin_size(n.get()));
    const int ones = k - 3 - digest_info.length();
    if (ones < 8 || signature.length() != k) return false;
    const str block = public_operation_padded(modulus, exponent, signature);
    const str expected = str(static_cast<char>(0), static_cast<char>(1)) + str(static_cast<char>(0xff), ones) +
                         str(static_cast<char>(0), 1) + digest_info;
    return block.compare_sensitiv(expected);
}
