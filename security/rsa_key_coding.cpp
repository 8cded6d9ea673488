/*
 * Makes new RSA private keys and converts them to and from DER. Generation and reading both end in
 * rsa_key_from_primes, which takes hexadecimal text and derives the private exponent and CRT
 * values, so only the public exponent and two primes have to be supplied. Writing emits an
 * unwrapped PKCS #1 sequence; reading accepts that form or the same sequence inside PKCS #8.
 */
#include "security/rsa_key_coding.h"

#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "security/big_number.h"
#include "security/der_reader.h"
#include "security/der_writer.h"
#include "foundation/random_bytes.h"

namespace {

// A prime of `bits` bits with its top two bits set (so that the product of
// two has twice as many bits) and p − 1 prime to 65537; false on failure.
bool make_prime(int bits, mp_int& prime) {
    const int bytes = bits / 8;
    for (int attempt = 0; attempt < 64; attempt++) {
        str candidate = random_bytes(bytes);
        if (candidate.length() != bytes) return false;
        // With the top two bits set the smallest product still fills the double width: for 8-bit
        // values 0xC0 · 0xC0 = 0x9000, which has 16 bits. The low bit below makes the candidate
        // odd.
        candidate.set_character(0, static_cast<char>(candidate[0] | 0xc0));
        candidate.set_character(bytes - 1, static_cast<char>(candidate[bytes - 1] | 1));
        if (!mp_from_bytes(prime, candidate)) return false;
        if (mp_prime_next_prime(&prime, mp_prime_rabin_miller_trials(bits), 0) != MP_OKAY) return false;
        if (mp_count_bits(&prime) != bits) continue;  // ran past the top: draw again
        big_number p1, g, e;
        if (!p1.ok() || !g.ok() || !e.ok()) return false;
        mp_set_u32(e.get(), 65537);
        if (mp_sub_d(&prime, 1, p1.get()) != MP_OKAY || mp_gcd(p1.get(), e.get(), g.get()) != MP_OKAY) return false;
        // 65537 is prime, so the gcd is either 1 or 65537; at 65537 the exponent would have no
        // inverse modulo (p − 1)(q − 1) and the key could not be built.
        if (mp_cmp_d(g.get(), 1) == MP_EQ) return true;
    }
    return false;
}

str hex_of(const mp_int& n) { return utils::bin2hex(mp_hex_to_binary(n), false); }

// The content of the next INTEGER as an unsigned number; false when the next
// element is not a non-negative INTEGER.
bool next_unsigned(der_reader& reader, str& number) {
    der_element e;
    if (!reader.next(der_tag::integer, e) || e.content.is_empty() || (static_cast<unsigned char>(e.content[0]) & 0x80))
        return false;
    // Drops the sign byte DER puts before a high bit, so 00 C5 becomes C5, but keeps the last
    // byte, so zero stays a single 00.
    int first = 0;
    while (first < e.content.length() - 1 && e.content[first] == 0) first++;
    number = e.content.substr(first, -1);
    return true;
}

}  // namespace

int rsa_generate_key(int bits, rsa_key& key) {
    // Each prime gets half the bits and make_prime draws whole bytes, hence the multiple of 16.
    if (bits < 512 || bits % 16) return 0;
    big_number p, q;
    if (!p.ok() || !q.ok()) return 0;
    for (int attempt = 0; attempt < 8; attempt++) {
        if (!make_prime(bits / 2, *p.get()) || !make_prime(bits / 2, *q.get())) return 0;
        // Equal primes have no inverse modulo each other, which the CRT values need.
        if (mp_cmp(p.get(), q.get()) == MP_EQ) continue;
        // p > q, as PKCS #1 writers usually order them.
        if (mp_cmp(p.get(), q.get()) == MP_LT) mp_exch(p.get(), q.get());
        const str p_hex = hex_of(*p.get()), q_hex = hex_of(*q.get());
        str p_text = p_hex, q_text = q_hex;
        // Hexadecimal 10001 is 65537, the exponent make_prime tested the primes against.
        if (rsa_key_from_primes("10001", p_text.c_str(), q_text.c_str(), key) != 1) return 0;
        return mp_count_bits(&key.N) == bits ? 1 : 0;
    }
    return 0;
}

str rsa_private_key_der(const rsa_key& key) {
    if (key.type != 2) return str();
    // PKCS #1 wants the plain inverse of q modulo p, while key.qP is already multiplied by q: for
    // p = 11 and q = 3 the inverse is 4 but qP is 12.
    big_number q_inverse;
    if (!q_inverse.ok() || mp_invmod(&key.q, &key.p, q_inverse.get()) != MP_OKAY) return str();
    str content = der_small_integer(0);
    for (const mp_int* n : {&key.N, &key.e, &key.d, &key.p, &key.q, &key.dP, &key.dQ,
                            static_cast<const mp_int*>(q_inverse.get())})
        content += der_unsigned(mp_hex_to_binary(*n));
    return der_encode(der_tag::sequence, content);
}

bool rsa_private_key_from_der(const str& der, rsa_key& key, str& modulus) {
    der_reader outer(der);
    der_element sequence;
    if (!outer.next(der_tag::sequence, sequence) || !outer.done()) return false;
    der_reader fields = outer.enter(sequence);
    str version;
    if (!next_unsigned(fields, version)) return false;
    der_element algorithm;
    // After the version, PKCS #1 continues with the modulus as an INTEGER, so a SEQUENCE here
    // marks the PKCS #8 wrapper.
    if (fields.next_if(der_tag::sequence, algorithm)) {
        // PKCS #8: the algorithm must be rsaEncryption, the key an OCTET STRING.
        der_reader alg = fields.enter(algorithm);
        der_element oid, octets;
        if (!alg.next(der_tag::object_id, oid) ||
            !oid.content.compare_sensitiv(utils::hex2bin(str("2a864886f70d010101"))))
            return false;
        if (!fields.next(der_tag::octet_string, octets)) return false;
        return rsa_private_key_from_der(octets.content, key, modulus);
    }
    str n, e, d, p, q;
    if (!next_unsigned(fields, n) || !next_unsigned(fields, e) || !next_unsigned(fields, d) ||
        !next_unsigned(fields, p) || !next_unsigned(fields, q))
        return false;
    // Built aside so that a refused key leaves the caller's key and modulus untouched; d is read
    // only to reach the primes behind it.
    rsa_key built;
    str e_hex = utils::bin2hex(e, false), p_hex = utils::bin2hex(p, false), q_hex = utils::bin2hex(q, false);
    if (rsa_key_from_primes(e_hex.c_str(), p_hex.c_str(), q_hex.c_str(), built) != 1) return false;
    if (!mp_hex_to_binary(built.N).compare_sensitiv(n)) {
        debug_log(3, "RSA key refused: its primes do not make its modulus\n");
        return false;
    }
    key = built;
    modulus = n;
    return true;
}
