/*
 * Builds the certificate from the inside out: small DER elements are joined into the part to be
 * signed, its SHA-256 digest goes into a PKCS #1 block, and the RSA private key turns that block
 * into the signature. The same signed bytes then go unchanged into the outer SEQUENCE, because any
 * difference would break the signature. A failed step gives an empty string, so callers test for
 * that.
 */
#include "security/certificate_builder.h"

#include "security/big_number.h"
#include "security/der_reader.h"
#include "security/der_writer.h"
#include "foundation/random_bytes.h"
#include "security/sha256.h"
#include "foundation/utils.h"

namespace {

// sha256WithRSAEncryption and rsaEncryption, each with its NULL parameters.
str algorithm(const char* oid_hex) { return der_encode(der_tag::sequence, der_object_id(oid_hex) + der_null()); }

// One attribute of a Name: a SET holding the type and a UTF8String value.
str name_attribute(const char* oid_hex, const str& value) {
    return der_encode(der_tag::set,
                      der_encode(der_tag::sequence, der_object_id(oid_hex) + der_encode(0x0c, value)));
}

}  // namespace

str self_signed_certificate(const rsa_key& key, const str& common_name, const str& organisation) {
    str serial = random_bytes(8);
    if (serial.length() != 8) return str();
    // Clearing the top bit and setting the next one turns 00 into 40 and ff into 7f, so
    // der_unsigned neither strips nor adds a byte.
    serial.set_character(0, static_cast<char>((serial[0] & 0x7f) | 0x40));  // positive, eight bytes
    const str name = der_encode(der_tag::sequence, name_attribute("550403", common_name) +
                                                       name_attribute("55040a", organisation));
    const str validity = der_encode(der_tag::sequence, der_encode(der_tag::utc_time, str("200101000000Z")) +
                                                           der_encode(der_tag::utc_time, str("491231235959Z")));
    const str public_key = der_encode(der_tag::sequence, der_unsigned(mp_hex_to_binary(key.N)) +
                                                             der_unsigned(mp_hex_to_binary(key.e)));
    const str key_info = der_encode(der_tag::sequence, algorithm("2a864886f70d010101") + der_bit_string(public_key));
    const str signature_algorithm = algorithm("2a864886f70d01010b");
    // The name stands in twice, before the validity as issuer and after it as subject.
    const str tbs = der_encode(der_tag::sequence, der_encode(der_tag::context(0), der_small_integer(2)) +
                                                      der_unsigned(serial) + signature_algorithm + name + validity +
                                                      name + key_info);

    // PKCS #1 version 1.5 signature block: 00 01, FF bytes, 00, DigestInfo.
    const int length = static_cast<int>(mp_ubin_size(&key.N));
    const str digest_info = utils::hex2bin(str("3031300d060960864801650304020105000420")) + sha256(tbs);
    // The 11 bytes are 00 01, the closing 00 and the least padding of eight FF bytes. The
    // DigestInfo takes 19 + 32 = 51 bytes, so a 256-byte modulus gets 202 FF bytes and one below
    // 62 bytes is refused.
    if (length < digest_info.length() + 11) return str();
    const str block = str(static_cast<char>(0), static_cast<char>(1)) +
                      str(static_cast<char>(0xff), length - digest_info.length() - 3) +
                      str(static_cast<char>(0), 1) + digest_info;
    const str signature = rsa_private_padded(block, key);
    if (signature.length() != length) return str();
    return der_encode(der_tag::sequence, tbs + signature_algorithm + der_bit_string(signature));
}
