/*
 * Keeps the group's prime as hex text and does the Diffie-Hellman arithmetic on big-endian byte
 * strings. tls_dh_power serves twice in an exchange: first on the generator for the own public
 * value, then, once tls_dh_public_ok has accepted the peer's value, on that value for the shared
 * secret.
 */
#include "security/tls_dh.h"

#include "foundation/utils.h"
#include "security/big_number.h"
#include "foundation/random_bytes.h"

namespace {

const char* const ffdhe2048 =
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF97D2FE363630C75"
    "D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935984F0C70E0E68B77E2A689DAF3EF"
    "E8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FBB96ADAB760D7F4681D4F42A3DE394DF4AE56EDE763"
    "72BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F619172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC"
    "2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA886B423861285C97FFFFFFFFFFFFFFFF";

}  // namespace

str tls_dh_prime() { return utils::hex2bin(str(ffdhe2048)); }

str tls_dh_generator() { return str(static_cast<char>(2), 1); }

str tls_dh_private(int length) { return random_bytes(length); }

str tls_dh_power(const str& base, const str& exponent, const str& prime) {
    return mp_exptmod_hex(utils::bin2hex(base, false), utils::bin2hex(exponent, false), utils::bin2hex(prime, false));
}

bool tls_dh_public_ok(const str& value, const str& prime) {
    big_number y, p;
    if (!y.ok() || !p.ok() || !mp_from_bytes(*y.get(), value) || !mp_from_bytes(*p.get(), prime)) return false;
    if (mp_cmp_d(y.get(), 1) != MP_GT) return false;
    // p becomes prime - 1, so the strict comparison below shuts out prime - 1 as well: with prime
    // 23, values 2 to 21 pass.
    if (mp_sub_d(p.get(), 1, p.get()) != MP_OKAY) return false;
    return mp_cmp(y.get(), p.get()) == MP_LT;
}
