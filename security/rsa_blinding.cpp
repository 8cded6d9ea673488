// The kept blinding pair of the RSA private operation.
#include "security/rsa_blinding.h"

#include "foundation/random_bytes.h"
#include "security/big_number.h"

rsa_blinding::rsa_blinding() : vi_{}, vf_{}, N_{}, e_{} {
    initialised_ = mp_init_multi(&vi_, &vf_, &N_, &e_, nullptr) == MP_OKAY;
}

rsa_blinding::~rsa_blinding() {
    // mp_clear wipes the digits; it skips numbers whose initialisation failed.
    mp_clear_multi(&vi_, &vf_, &N_, &e_, nullptr);
}

// A copy draws a pair of its own: two keys never blind with the same factors.
rsa_blinding::rsa_blinding(const rsa_blinding&) : rsa_blinding() {}

rsa_blinding& rsa_blinding::operator=(const rsa_blinding&) {
    ready_ = false;
    return *this;
}

bool rsa_blinding::renew(const mp_int& N, const mp_int& e) {
    ready_ = false;
    const int length = static_cast<int>(mp_ubin_size(&N)) + 8;  // the extra bytes make r mod N near uniform
    big_number r;
    if (!r.ok()) return false;
    // A random r shares a factor with N with negligible chance; a few draws
    // make sure.
    for (int attempt = 0; attempt < 4; attempt++) {
        const str bytes = random_bytes(length);
        if (bytes.length() != length || !mp_from_bytes(*r.get(), bytes) || mp_mod(r.get(), &N, r.get()) != MP_OKAY)
            return false;
        if (mp_cmp_d(r.get(), 1) != MP_GT || mp_invmod(r.get(), &N, &vf_) != MP_OKAY) continue;
        if (mp_exptmod(r.get(), &e, &N, &vi_) != MP_OKAY || mp_copy(&N, &N_) != MP_OKAY ||
            mp_copy(&e, &e_) != MP_OKAY)
            return false;
        ready_ = true;
        uses_ = 1;
        return true;
    }
    return false;
}

bool rsa_blinding::next(const mp_int& N, const mp_int& e, const mp_int*& vi, const mp_int*& vf) {
    vi = vf = nullptr;
    if (!initialised_) return false;
    const bool same_key = ready_ && mp_cmp(&N, &N_) == MP_EQ && mp_cmp(&e, &e_) == MP_EQ;
    if (!same_key || uses_ >= renewal_uses) {
        if (!renew(N, e)) return false;
    } else {
        // (r²)^e = (r^e)² and (r²)^-1 = (r^-1)²: the next pair from this one.
        if (mp_sqrmod(&vi_, &N, &vi_) != MP_OKAY || mp_sqrmod(&vf_, &N, &vf_) != MP_OKAY) {
            ready_ = false;
            return false;
        }
        uses_++;
    }
    vi = &vi_;
    vf = &vf_;
    return true;
}
