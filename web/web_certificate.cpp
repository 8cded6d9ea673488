/*
 * Loads, checks and creates the key and certificate pair of the web server. PEM text is split into
 * its base64 blocks, decoded and checked as a pair before the identity is changed, and pairs made
 * here pass through the same loading path as stored ones. At start a stored pair is tried first
 * and a self-signed one is the fallback.
 */
#include "web/web_certificate.h"

#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "security/certificate.h"
#include "security/certificate_builder.h"
#include "security/rsa_key_coding.h"

namespace {

// The shortest modulus accepted for the server's key.
const int min_key_bits = 1024;

// The base64 lines of a PEM text: of its first certificate block and of its
// private-key block.
struct pem_bodies {
    str certificate;
    str key;
};

// Goes through the text line by line, with flags for the block it is in. Markers are searched for
// within the line, so the certificate and the key may come in either order.
pem_bodies split_pem(const str& pem) {
    pem_bodies out;
    str text = pem;
    bool in_certificate = false, in_key = false, certificate_done = false;
    while (!text.is_empty()) {
        const str line = text.cut_line(false);
        if (line.find(str("BEGIN CERTIFICATE")) >= 0) {
            // Stays false for a second certificate, so in a chain only the first one is kept.
            in_certificate = !certificate_done;
        } else if (line.find(str("END CERTIFICATE")) >= 0) {
            if (in_certificate) certificate_done = true;
            in_certificate = false;
        } else if (in_certificate) {
            out.certificate += line;
        } else if (line.find(str("BEGIN RSA PRIVATE KEY")) >= 0 || line.find(str("BEGIN PRIVATE KEY")) >= 0) {
            in_key = true;
        } else if (line.find(str("END RSA PRIVATE KEY")) >= 0 || line.find(str("END PRIVATE KEY")) >= 0) {
            in_key = false;
        } else if (in_key) {
            out.key += line;
        }
    }
    return out;
}

// The modulus without leading zero bytes.
str plain_modulus(const str& modulus) {
    // DER puts a zero byte before a number whose top bit is set, so a 1024-bit modulus can take
    // 129 bytes; this cuts it to 128. The last byte is kept even when it is zero.
    int first = 0;
    while (first < modulus.length() - 1 && modulus[first] == 0) first++;
    return modulus.substr(first, -1);
}

// Imports a pair whose blocks were found; false (identity unchanged) when
// it does not hold together.
bool import_pair(tls_identity& identity, const pem_bodies& bodies) {
    rsa_key key;
    str modulus;
    if (!rsa_private_key_from_der(utils::base64_decode(bodies.key), key, modulus)) {
        debug_log(3, "Web server key refused: not an RSA private key\n");
        return false;
    }
    // Measures the modulus itself: 1024 bits pass, 1023 are refused.
    if (mp_count_bits(&key.N) < min_key_bits) {
        debug_log(3, "Web server key refused: shorter than %d bits\n", min_key_bits);
        return false;
    }
    const str der = utils::base64_decode(bodies.certificate);
    const certificate parsed(der);
    // An equal modulus shows that the certificate belongs to this private key; with another key
    // the TLS handshake would fail.
    if (!parsed.valid || !plain_modulus(parsed.modulus).compare_sensitiv(modulus)) {
        debug_log(3, "Web server certificate refused: it does not carry the key's modulus\n");
        return false;
    }
    // Both parts are set together after the last check, so a refused pair leaves the identity as
    // it was.
    identity.key = key;
    identity.certificate = der;
    return true;
}

str pem_block(const char* label, const str& der) {
    const str base64 = utils::base64_encode(der);
    str out = str("-----BEGIN ") + label + "-----\n";
    // PEM lines hold 64 characters: 100 characters of base64 become lines of 64 and 36.
    for (int at = 0; at < base64.length(); at += 64) out += base64.substr(at, 64) + "\n";
    out += str("-----END ") + label + "-----\n";
    return out;
}

}  // namespace

bool web_load_certificate(tls_identity& identity, const str& pem) {
    const pem_bodies bodies = split_pem(pem);
    if (bodies.certificate.is_empty() || bodies.key.is_empty()) {
        debug_log(3, "Web server certificate refused: the text needs a certificate and a private key block\n");
        return false;
    }
    return import_pair(identity, bodies);
}

// Runs the full load on a throwaway identity, so a value can be tested before it is stored without
// touching the one in use.
bool web_certificate_acceptable(const str& pem) {
    tls_identity trial;
    return web_load_certificate(trial, pem);
}

// Gives an empty string when any step fails. The block labels must stay among those split_pem
// looks for, or the result could not be loaded again.
str web_make_certificate_pem(int bits, const str& common_name) {
    rsa_key key;
    if (rsa_generate_key(bits, key) != 1) return str();
    const str key_der = rsa_private_key_der(key);
    const str certificate_der = self_signed_certificate(key, common_name, str("Desk Phone"));
    if (key_der.is_empty() || certificate_der.is_empty()) return str();
    return pem_block("CERTIFICATE", certificate_der) + pem_block("RSA PRIVATE KEY", key_der);
}

// Returns a PEM text only when a new pair was made. An empty result means either that the stored
// pair loaded or that no pair could be made, so it does not tell the caller whether the identity
// is usable.
str web_certificate_start(tls_identity& identity, const str& setting_value) {
    if (!setting_value.is_empty()) {
        if (web_load_certificate(identity, setting_value)) return str();
        debug_log(2, "Web server: the stored certificate does not load, making a new key of the phone's own\n");
    }
    const str own = web_make_certificate_pem(min_key_bits, str("phone"));
    if (own.is_empty() || !web_load_certificate(identity, own)) {
        debug_log(1, "Web server could not make its own key: HTTPS is refused\n");
        return str();
    }
    return own;
}
