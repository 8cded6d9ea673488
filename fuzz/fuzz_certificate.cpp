// X.509 certificates and PEM texts from arbitrary bytes: parsing stays inside
// its input; a refused certificate keeps no field; an accepted one has its
// parts inside the bytes, dates in order of their forms, and parses again
// to the same fields; the chain check and the PEM loader never crash.
#include <cstddef>
#include <cstdint>

#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "fuzz/fuzz_check.h"
#include "security/certificate.h"
#include "security/trusted_certificates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    set_log_level(9);
    const str bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));

    const certificate c(bytes);
    check(c.der.compare_sensitiv(bytes));
    if (!c.valid) {
        check(c.modulus.is_empty() && c.signature.is_empty() && c.signed_part.is_empty());
        check(c.subject.common_name.is_empty() && c.issuer.organisational_units.empty());
    } else {
        for (const str* part : {&c.serial, &c.signature_algorithm, &c.public_key_info, &c.signature, &c.modulus,
                                &c.exponent, &c.signed_part, &c.issuer_der, &c.subject_der, &c.subject.common_name})
            check(inside(*part, bytes));
        check(c.not_before.length() == 8 && c.not_after.length() == 8);
        check(c.version >= 0 && c.version <= 2);
        certificate again(c);
        check(again.parse() && again.modulus.compare_sensitiv(c.modulus) && again.valid_until == c.valid_until);
        c.signed_by(c);
    }

    // The same bytes as a peer's chain against a list that holds them, and
    // as the Base64 of a PEM block.
    trusted_certificates.clear();
    list_str chain;
    chain.push_back(bytes);
    verify_certificate_chain(chain);
    load_certificates_pem(str("-----BEGIN CERTIFICATE-----\n") + utils::base64_encode(bytes) +
                          "\n-----END CERTIFICATE-----\n");
    check(trusted_certificates.size() == (c.valid ? 1 : 0));
    if (c.valid) verify_certificate_chain(chain);
    certificate_list_der(bytes);
    trusted_certificates.clear();
    return 0;
}
