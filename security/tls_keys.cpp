/*
 * Derives the TLS 1.0 secrets, each through tls_prf under its own label: the premaster gives the
 * master secret, which in turn gives the key block and the Finished verify data. Both peers must
 * feed in identical bytes in identical order.
 */
#include "security/tls_keys.h"

#include "foundation/hmac.h"
#include "foundation/md5.h"
#include "foundation/sha1.h"

namespace {

// P_hash delivers whole blocks only: ask for the length rounded up.
int whole_blocks(int length, int block) { return (length + block - 1) / block * block; }

}  // namespace

str tls_prf(const str& secret, const char* label, const str& seed, int length) {
    if (length <= 0) return str();
    // Rounds up: a 5-byte secret gives half = 3, so s1 is bytes 0-2 and s2 bytes 2-4.
    const int half = (secret.length() + 1) / 2;
    const str s1 = secret.substr(0, half);
    const str s2 = secret.substr(secret.length() - half, half);
    const str label_seed = str(label) + seed;
    // For 12 bytes, 16 come from MD5 and 20 from SHA-1; the loop uses the first 12 of each.
    const str a = tls_p_md5(s1, label_seed, whole_blocks(length, 16));
    const str b = tls_p_sha1(s2, label_seed, whole_blocks(length, 20));
    str out(static_cast<char>(0), length);
    for (int i = 0; i < length; i++) out.set_character(i, static_cast<char>(a[i] ^ b[i]));
    return out;
}

str tls_master_secret(const str& premaster, const str& client_random, const str& server_random) {
    return tls_prf(premaster, "master secret", client_random + server_random, 48);
}

void tls_key_expansion(const tls_suite& suite, const str& master, const str& client_random, const str& server_random,
                       tls_write_keys& client, tls_write_keys& server) {
    // The server's random goes first here, the reverse of tls_master_secret.
    const str block = tls_prf(master, "key expansion", server_random + client_random, suite.key_block_length());
    const int m = suite.mac_length(), k = suite.key_length(), v = suite.iv_length();
    client.mac_secret = block.substr(0, m);
    server.mac_secret = block.substr(m, m);
    // With m = 20, k = 24, v = 8 the keys start at 40 and 64, the IVs at 88 and 96.
    client.key = block.substr(2 * m, k);
    server.key = block.substr(2 * m + k, k);
    client.iv = block.substr(2 * (m + k), v);
    server.iv = block.substr(2 * (m + k) + v, v);
}

str tls_finished_verify_data(const str& master, bool client, const str& handshake_messages) {
    const str hashes = auth_md5_bin(handshake_messages) + auth_sha1(handshake_messages);
    return tls_prf(master, client ? "client finished" : "server finished", hashes, 12);
}
