// The X.509 certificate record: the DER bytes taken apart into the fields
// that the web pages list (names, validity) and that TLS and the trust check
// need (the RSA key, the signed part, the signature).
//
// Parsing is strict and bounded: every DER length is checked against its
// enclosing element, the nesting is bounded, dates must be valid UTCTime or
// GeneralizedTime values, and nothing may follow the certificate. A
// certificate that does not parse is never half-read: `valid` is false and
// every field but the DER bytes and the id is empty.
#ifndef SECURITY_CERTIFICATE_H
#define SECURITY_CERTIFICATE_H

#include <cstdint>

#include "foundation/list.h"
#include "foundation/str.h"

struct certificate_name {
    str country;        // 2.5.4.6
    str state;          // 2.5.4.8
    str locality;       // 2.5.4.7
    str organisation;   // 2.5.4.10
    str common_name;    // 2.5.4.3
    list_str organisational_units;  // 2.5.4.11, the last one of the name first
};

class certificate {
public:
    // Takes the next id of the program-wide counter (the first certificate
    // gets 2), keeps the bytes and parses them.
    explicit certificate(const str& der);

    // Takes the DER walk again; false (and every field cleared) when the
    // bytes are not a certificate.
    bool parse();
    // Reads the attributes of a Name's content (a sequence of SETs) into
    // `name`; a later attribute of a kind replaces an earlier one, and each
    // organisational unit goes to the front of the list. False when the
    // content is not a Name.
    static bool parse_name(const str& name_content, certificate_name& name);

    // True when `now` (seconds since 1970, UTC) lies within the validity.
    bool valid_at(int64_t now) const;
    // True when `issuer`'s subject is this certificate's issuer and this
    // certificate's signature verifies with `issuer`'s RSA key over the
    // whole PKCS #1 block (MD5, SHA-1 or SHA-256 with RSA).
    bool signed_by(const certificate& issuer) const;

    str der;
    unsigned int id = 0;
    bool valid = false;
    int version = 0;  // the value of the version field (2 for version 3)
    int serial_length = 0;
    str serial;
    str signature_algorithm;  // content of the AlgorithmIdentifier in the signed part
    int signature_algorithm_length = 0;
    int public_key_info_length = 0;
    str public_key_info;  // content of the SubjectPublicKeyInfo
    str not_before;       // DD/MM/YY
    str not_after;        // DD/MM/YY
    int64_t valid_from = 0;   // the same, in seconds since 1970 (UTC)
    int64_t valid_until = 0;
    str signature;  // content of the signature BIT STRING: unused-bits octet, then the bytes
    int public_key_algorithm_length = 0;
    str public_key_algorithm;  // content of the AlgorithmIdentifier in the SubjectPublicKeyInfo
    int modulus_length = 0;
    int exponent_length = 0;
    str modulus;   // as stored, with a leading zero byte when the DER has one; empty for other keys
    str exponent;
    certificate_name issuer;
    certificate_name subject;

    str signed_part;         // the tbsCertificate with its header
    str issuer_der;          // the issuer Name, whole
    str subject_der;         // the subject Name, whole
    str outer_algorithm;     // content of the AlgorithmIdentifier after the signed part
    bool is_ca = false;      // basic constraints say cA
    list_str dns_names;      // subject alternative names: dNSName entries
    list_str ip_addresses;   // and iPAddress entries (4 or 16 bytes)

private:
    struct unparsed {};
    // The bytes and an id, every other field empty.
    certificate(const str& bytes, unsigned int given_id, unparsed) : der(bytes), id(given_id) {}
};

#endif
