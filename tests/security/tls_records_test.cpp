// The record layer with known keys: protected records of each suite against
// records built by an independent implementation (MAC by the RFC 2104
// construction, RC4 by hand, DES and Triple DES by "openssl enc"), kept
// here; and the checks on received records: MAC, padding, sequence number.
#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "security/tls_records.h"

using namespace crypto_test;

namespace {

// Two application-data records, "hello, record layer" (sequence number 0)
// and "second" (1), under the direction's write secrets.
struct record_vector {
    const char* suite;
    const char* mac_secret;
    const char* key;
    const char* iv;
    const char* records;
};

const record_vector vectors[] = {
    {"RC4-SHA", "01060b10151a1f24292e33383d42474c51565b60", "020d18232e39444f5a65707b86919ca7", "",
     "17030100276084c7aa54ff41917f2f45f6e95931c215c10c67d353e6f0204ce6b324bf4ad2ef317516a997ce170301001ac74ab42aaeb5c87"
     "af42765d7d73a2de626f86027431943793b81"},
    {"RC4-MD5", "01060b10151a1f24292e33383d42474c", "020d18232e39444f5a65707b86919ca7", "",
     "17030100236084c7aa54ff41917f2f45f6e95931c215c10c3ad9b07438db5e1e4145f49d61cbe3081703010016514f9d56da4b38cbbe69fc"
     "a4d8f30bfde2a806048139"},
    {"DES-CBC3-SHA", "01060b10151a1f24292e33383d42474c51565b60", "020d18232e39444f5a65707b86919ca7b2bdc8d3dee9f4ff",
     "031425364758697a",
     "1703010028327a200842ce2c5be7b213b9e3c72b9bc6cef894038e64018fef8dcc020c2051e725840c9a23bddb1703010020e58f1924451ce"
     "024c10b573ec7d7f145371f06679269717315564e54ad5df21a"},
    {"DES-CBC-SHA", "01060b10151a1f24292e33383d42474c51565b60", "020d18232e39444f", "031425364758697a",
     "17030100282039892fc6530fa8fa263b439987749c6a97d5799df233cdbd7872978e3736a5fdd10324970271f11703010020852b4c216cf3f"
     "a7d6ba732e7c3fb0a8f81e80ac9afe7b61fff569d91d2be073f"},
    {"NULL-SHA", "01060b10151a1f24292e33383d42474c51565b60", "", "",
     "170301002768656c6c6f2c207265636f7264206c61796572bf978f932edb954e59973f7911ba7ef6348369f7170301001a7365636f6e64a98"
     "77c750a12e44d302ad2ada869b13fe3c60634"},
    {"NULL-MD5", "01060b10151a1f24292e33383d42474c", "", "",
     "170301002368656c6c6f2c207265636f7264206c61796572e29d6c01e62087b6abf674aea29eac8b17030100167365636f6e64ef8e7eb89d5"
     "950a16438d1df1bc8756c"},
};

const tls_suite* suite_named(const char* name) {
    for (int n : {0x0005, 0x0004, 0x000A, 0x0009, 0x0002, 0x0001}) {
        const tls_suite* s = tls_find_suite(n, true);
        if (s && std::string(s->name) == name) return s;
    }
    return nullptr;
}

void start(tls_record_state& state, const record_vector& v) {
    state.start(*suite_named(v.suite), tls_write_keys{from_hex(v.mac_secret), from_hex(v.key), from_hex(v.iv)});
}

const str version("\x03\x01", 2);

}  // namespace

TEST(tls_records, protection_of_each_suite_with_known_keys) {
    for (const record_vector& v : vectors) {
        SCOPED_TRACE(v.suite);
        ASSERT_NE(suite_named(v.suite), nullptr);
        tls_record_state sender;
        start(sender, v);
        str records = tls_protect(sender, 23, version, str("hello, record layer"));
        records += tls_protect(sender, 23, version, str("second"));
        EXPECT_EQ(to_hex(records), v.records);

        tls_record_state receiver;
        start(receiver, v);
        str wire = from_hex(v.records);
        for (const char* expected : {"hello, record layer", "second"}) {
            const str record = tls_next_record(wire);
            str fragment;
            ASSERT_TRUE(tls_unprotect(receiver, 23, version, record.substr(5, -1), fragment));
            EXPECT_EQ(text(fragment), expected);
        }
    }
}

TEST(tls_records, received_records_failing_a_check_are_refused) {
    for (const record_vector& v : vectors) {
        SCOPED_TRACE(v.suite);
        str wire = from_hex(v.records);
        const str first = tls_next_record(wire).substr(5, -1);
        const str second = tls_next_record(wire).substr(5, -1);
        str fragment;
        {
            // A flipped bit in the fragment.
            tls_record_state receiver;
            start(receiver, v);
            str bad = first;
            bad.set_character(0, static_cast<char>(bad[0] ^ 1));
            EXPECT_FALSE(tls_unprotect(receiver, 23, version, bad, fragment));
        }
        {
            // Another content type than the MAC covers.
            tls_record_state receiver;
            start(receiver, v);
            EXPECT_FALSE(tls_unprotect(receiver, 22, version, first, fragment));
        }
        {
            // Out of order: the second record first (its MAC covers sequence number 1).
            tls_record_state receiver;
            start(receiver, v);
            EXPECT_FALSE(tls_unprotect(receiver, 23, version, second, fragment));
        }
        {
            // A replayed record: the sequence number has moved on.
            tls_record_state receiver;
            start(receiver, v);
            ASSERT_TRUE(tls_unprotect(receiver, 23, version, first, fragment));
            EXPECT_FALSE(tls_unprotect(receiver, 23, version, first, fragment));
        }
    }
}

TEST(tls_records, block_cipher_padding_is_checked_byte_by_byte) {
    // "abc" with its SHA-1 MAC is 23 bytes: one padding byte of value 0 makes
    // 24. Padding of two bytes that do not agree, or a length beyond the
    // record, is refused; a right one passes.
    const record_vector& v = vectors[2];
    // The longest padding, 248 and its length byte, is read to its first
    // byte.
    std::string longest;
    for (int i = 0; i < 249; i++) longest += "f8";
    const struct {
        std::string padding;
        bool accepted;
    } cases[] = {{"00", true},
                 {"0808080808080808080808", false},
                 {"05070707070707070707", false},
                 {"ff", false},
                 {"0101", false},
                 {"080808080808080808", true},
                 {longest, true},
                 {"f0" + longest.substr(2), false},
                 {longest.substr(0, 246) + "00" + longest.substr(248), false},
                 {"1010101010101010101010101010101010", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.padding.substr(0, 24));
        tls_record_state mac_only;
        mac_only.start(*tls_find_suite(0x0002, true), tls_write_keys{from_hex(v.mac_secret), str(), str()});
        const str fragment("abc");
        const str plain = tls_protect(mac_only, 23, version, fragment).substr(5, -1) + from_hex(c.padding.c_str());
        if (plain.length() % 8) continue;  // not whole blocks: not a case of padding
        des_cbc des;
        ASSERT_EQ(des_cbc_start(0, from_hex(v.iv), from_hex(v.key), 24, 16, des, 1), 1);
        const str body = each_block(plain, [&](const str& in, str& out) { des_cbc_encrypt(in, out, des, 1); });
        tls_record_state receiver;
        start(receiver, v);
        str out;
        EXPECT_EQ(tls_unprotect(receiver, 23, version, body, out), c.accepted);
        if (c.accepted) { EXPECT_EQ(text(out), "abc"); }
    }
}

TEST(tls_records, records_are_cut_only_when_complete) {
    str input = from_hex("1703010003616263170301");
    for (int cut = 0; cut < 8; cut++) {
        str partial = input.substr(0, cut);
        EXPECT_TRUE(tls_next_record(partial).is_empty());
    }
    EXPECT_EQ(to_hex(tls_next_record(input)), "1703010003616263");
    EXPECT_EQ(to_hex(input), "170301");
    str empty_body = from_hex("1703010000");
    EXPECT_EQ(to_hex(tls_next_record(empty_body)), "1703010000");
}
