// The TLS 1.0 pseudo-random function and what is derived from it, against
// outputs of "openssl kdf -kdfopt digest:MD5-SHA1 ... TLS1-PRF" kept here.
#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "security/tls_keys.h"

using namespace crypto_test;

namespace {

// Inputs of the vectors below.
const char* const premaster = "0301050c131a21282f363d444b525960676e757c838a91989fa6adb4bbc2c9d0d7dee5ecf3fa01080f161d242b323940";
const char* const client_random = "010e1b2835424f5c697683909daab7c4d1deebf805121f2c394653606d7a8794";
const char* const server_random = "03203d5a7794b1ceeb0825425f7c99b6d3f00d2a4764819ebbd8f5122f4c6986";
const char* const master = "723a32184c4912f61f994cff64e3890826d43b783437098ebdadc741e27339b7e9bf65b6e9c1c9f9e2dde2bd490a0e6c";
// The key block of 104 bytes (Triple DES with SHA-1); its first 72 bytes
// are the key block of RC4 with SHA-1.
const char* const key_block =
    "30e6ae28c83d740fa5f2060e75e113bf62a4b6f4b29ad1642dbff9f0af88c9af1d0da69a2f8b91dba94a9f67198694e07fe00f99dc9bd381"
    "cae7b0a1483cf7b6e27e0545a924a3b17aaf1233925fcb15006c24bd0f9def8cac9bc7178143de98ad008caebb88935e";

str handshake_messages() {
    std::string s(300, '\0');
    for (int i = 0; i < 300; i++) s[static_cast<size_t>(i)] = static_cast<char>((i * 3) & 0xff);
    return bytes(s);
}

}  // namespace

TEST(tls_keys, prf_of_an_odd_secret_shares_its_middle_byte) {
    // 23 bytes: the halves are bytes 0-11 and 11-22.
    std::string seed;
    for (int i = 100; i < 110; i++) seed += static_cast<char>(i);
    EXPECT_EQ(to_hex(tls_prf(from_hex("0102030405060708090a0b0c0d0e0f1011121314151617"), "test label", bytes(seed), 40)),
              "b547171a3c564b9ef8f9e0aa994a7caa7971f7e52ff253b883dbc666a1fadacdb208d97549ac1fbd");
}

TEST(tls_keys, master_secret_and_key_block) {
    EXPECT_EQ(to_hex(tls_master_secret(from_hex(premaster), from_hex(client_random), from_hex(server_random))), master);
    EXPECT_EQ(to_hex(tls_prf(from_hex(master), "key expansion", from_hex(server_random) + from_hex(client_random), 104)),
              key_block);
}

TEST(tls_keys, key_block_split_per_suite) {
    // MAC secrets, then keys, then IVs; byte ranges of the key block.
    const struct {
        int suite;
        int mac, key, iv;
    } rows[] = {{0x0005, 20, 16, 0}, {0x0004, 16, 16, 0}, {0x000A, 20, 24, 8}, {0x0009, 20, 8, 8}, {0x0002, 20, 0, 0}};
    const str block = from_hex(key_block);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.suite);
        const tls_suite* suite = tls_find_suite(row.suite, true);
        ASSERT_NE(suite, nullptr);
        tls_write_keys client, server;
        tls_key_expansion(*suite, from_hex(master), from_hex(client_random), from_hex(server_random), client, server);
        const int m = row.mac, k = row.key, v = row.iv;
        EXPECT_EQ(to_hex(client.mac_secret), to_hex(block.substr(0, m)));
        EXPECT_EQ(to_hex(server.mac_secret), to_hex(block.substr(m, m)));
        EXPECT_EQ(to_hex(client.key), to_hex(block.substr(2 * m, k)));
        EXPECT_EQ(to_hex(server.key), to_hex(block.substr(2 * m + k, k)));
        EXPECT_EQ(to_hex(client.iv), to_hex(block.substr(2 * (m + k), v)));
        EXPECT_EQ(to_hex(server.iv), to_hex(block.substr(2 * (m + k) + v, v)));
    }
}

TEST(tls_keys, finished_verify_data_of_both_roles) {
    EXPECT_EQ(to_hex(tls_finished_verify_data(from_hex(master), true, handshake_messages())), "d9c09e8a5f80944bb18ecda8");
    EXPECT_EQ(to_hex(tls_finished_verify_data(from_hex(master), false, handshake_messages())), "c8f4e057ee4582c8b6862438");
}
