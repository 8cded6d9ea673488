// The blinding pair of an RSA key's private operation. The operation works
// on x·vi and multiplies its result by vf, where vi = r^e and vf = r^-1
// (mod N) for a random r, so that its timing tells nothing of x. Drawing r
// and inverting it is the costly part, so the pair is kept: each use squares
// both values (r becomes r², and no two operations share a factor), and
// every `renewal_uses` uses a new r comes from the kernel's generator.
//
// The key record holds one; it is kept for the modulus and exponent it was
// made for and renewed at once when the key's differ. A copy starts without
// a pair of its own. One key is used from one thread at a time.
#ifndef SECURITY_RSA_BLINDING_H
#define SECURITY_RSA_BLINDING_H

#include <tommath.h>

class rsa_blinding {
public:
    static constexpr int renewal_uses = 32;

    rsa_blinding();
    ~rsa_blinding();
    rsa_blinding(const rsa_blinding&);
    rsa_blinding& operator=(const rsa_blinding&);

    // The pair for the next private operation under modulus N and public
    // exponent e (e > 1), as pointers into this record that stay valid until
    // the next call. False, with no pair, when no random bytes could be drawn
    // or a step fails: the operation must then fail.
    bool next(const mp_int& N, const mp_int& e, const mp_int*& vi, const mp_int*& vf);

private:
    bool renew(const mp_int& N, const mp_int& e);

    mp_int vi_, vf_;
    mp_int N_, e_;  // what the pair was made for
    bool initialised_ = false;
    bool ready_ = false;
    int uses_ = 0;
};

#endif
