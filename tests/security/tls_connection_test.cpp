// Our client against our server in memory: every suite completes and carries
// data both ways, sessions resume, and records cut anywhere are put
// together again.
#include <gtest/gtest.h>

#include <functional>

#include "crypto_test_support.h"
#include "foundation/clock.h"
#include "support/timers.h"
#include "security/tls_sessions.h"
#include "security/trusted_certificates.h"
#include "tls_probe.h"
#include "tls_test_support.h"

using namespace crypto_test;

namespace {

// One openssl key and certificate are made for the whole suite and shared through static members,
// so a test must leave them unchanged. Connections are made afresh inside the tests. The session
// cache and the trusted list are global and carry over from test to test unless cleared.
class tls_pair : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer = new certificate_peer;
        identity = new tls_identity;
        // The chain stops at the first step that fails and leaves ready false. Nothing is reported
        // here; SetUp turns the result into a skip or a failure for the test about to run.
        ready = peer->ready() && peer->make_key("server", 1024) && peer->self_signed("server", "/CN=phone.test") &&
                load_identity(*peer, "server", *identity);
    }
    static void TearDownTestSuite() {
        delete identity;
        delete peer;
        tls_clear_sessions();
    }
    void SetUp() override {
        // Checked before ready, so that a missing tool skips the test instead of failing it on the
        // next line.
        if (!test_support::openssl_tool::installed()) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(ready) << "openssl could not make a server identity";
        // A test that stops at an ASSERT does not reach its own clear() at the end. A certificate
        // left in the list would change which suites a client offers and whether it may turn into
        // a server.
        trusted_certificates.clear();
    }

    static certificate_peer* peer;
    static tls_identity* identity;
    static bool ready;
};

certificate_peer* tls_pair::peer = nullptr;
tls_identity* tls_pair::identity = nullptr;
bool tls_pair::ready = false;

// The numbers of the TLS registry: RC4 with SHA and with MD5, Triple DES, DES, the three anonymous
// Diffie-Hellman suites (0x001B, 0x0018, 0x001A) and two that authenticate without encrypting
// (0x0002, 0x0001).
const int all_suites[] = {0x0005, 0x0004, 0x000A, 0x0009, 0x001B, 0x0018, 0x001A, 0x0002, 0x0001};

// A suite list is a run of two-byte numbers, so a single number is already a whole list. It can
// also be appended to a longer one.
str only(int number) { return tls_u16(number); }

// A flight of records with `extra` put in before its record number `index`
// (past the end: after the last one).
str with_records_before(const str& flight, int index, const str& extra) {
    str rest = flight, out;
    // tls_next_record takes the first record off rest, which is what ends the loop. With records
    // a, b, c and index 2 the result is a, b, extra, c.
    for (int i = 0; !rest.is_empty(); i++) {
        if (i == index) out += extra;
        out += tls_next_record(rest);
    }
    return out;
}

// Record number `index` of a flight.
str record_at(const str& flight, int index) {
    str rest = flight, record;
    // Each pass overwrites the record before it, so index 1 takes two records off and returns the
    // second.
    for (int i = 0; i <= index; i++) record = tls_next_record(rest);
    return record;
}

// A CertificateRequest in a record of its own: RSA signing, no authorities.
str certificate_request_record() {
    // The body reads: 01, one certificate type follows; 01, RSA signing; 0000, an authorities list
    // of length zero.
    return tls_record(tls_content::handshake, from_hex("0301"),
                      probe_message(tls_message::certificate_request, from_hex("01010000")));
}

// The fatal alert record of TLS 1.0 in the clear.
std::string alert_hex(int description) {
    // Twelve fixed characters, two for the description and the final zero make 15. The fixed part
    // is type 0x15, version 3.1, length 2 and level 2 (fatal); description 49 gives
    // 15030100020231.
    char out[16];
    snprintf(out, sizeof out, "150301000202%02x", description);
    return out;
}

}  // namespace

TEST_F(tls_pair, default_handshake_chooses_triple_des_and_carries_data_both_ways) {
    tls_connection client(1), server(0, identity);
    // There is no start() here: data given to an idle client begins the handshake by itself and
    // waits until it is done.
    client.send(str("GET / HTTP/1.0\r\n\r\n"));
    pump(client, server);
    ASSERT_TRUE(client.established());
    ASSERT_TRUE(server.established());
    EXPECT_EQ(client.suite()->number, 0x000A);
    EXPECT_EQ(text(server.take_received()), "GET / HTTP/1.0\r\n\r\n");
    server.send(str("HTTP/1.0 200 Ok\r\n\r\n"));
    pump(client, server);
    EXPECT_EQ(text(client.take_received()), "HTTP/1.0 200 Ok\r\n\r\n");
    EXPECT_TRUE(client.peer_certificate().compare_sensitiv(identity->certificate));
}

TEST_F(tls_pair, every_suite_carries_data_cut_anywhere) {
    // Each suite by itself, the server's records handed over one byte at a
    // time, and more data than one record holds.
    std::string big(40000, 'x');
    // The running alphabet makes a lost, repeated or swapped piece show up in the comparison,
    // which a string of equal letters would hide. A TLS record holds at most 16384 bytes of data,
    // so 40000 need at least three.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    for (int number : all_suites) {
        SCOPED_TRACE(number);
        tls_connection client(1), server(0, identity);
        // The list includes weak suites, and those need the switch on both connections.
        client.allow_weak_suites = server.allow_weak_suites = true;
        client.only_suites = only(number);
        client.send(str("request"));
        // The handshake is done well before ten rounds are over. The rounds left pass empty
        // strings, which receive() must accept.
        for (int round = 0; round < 10; round++) {
            server.receive(client.take_output());
            const str to_client = server.take_output();
            // The client has to keep a partial record, even a partial header, from one call to the
            // next.
            for (int i = 0; i < to_client.length(); i++) client.receive(to_client.substr(i, 1));
        }
        ASSERT_TRUE(server.established());
        ASSERT_TRUE(client.established());
        EXPECT_EQ(server.suite()->number, number);
        EXPECT_EQ(text(server.take_received()), "request");
        server.send(bytes(big));
        const str records = server.take_output();
        std::string got;
        // Cuts at multiples of 1000 do not fall on the record borders, so a piece may end one
        // record and begin another. take_received() hands over what is complete so far and empties
        // it, hence the appending.
        for (int i = 0; i < records.length(); i += 1000) {
            client.receive(records.substr(i, 1000));
            got += text(client.take_received());
        }
        EXPECT_EQ(got, big);
    }
}

TEST_F(tls_pair, weak_suites_need_the_switch_on_both_sides) {
    tls_connection client(1), server(0, identity);
    // The server's switch stays at its default. The single suite offered is then one it will not
    // take, and with nothing in common it answers handshake_failure.
    client.allow_weak_suites = true;
    client.only_suites = only(0x0002);
    client.start();
    pump(client, server);
    EXPECT_TRUE(server.failed());
    EXPECT_EQ(server.alert_sent(), tls_alert::handshake_failure);
    EXPECT_EQ(client.alert_received(), tls_alert::handshake_failure);
    EXPECT_FALSE(client.established());
}

// The refusals of the state machine: each ends the connection with its
// alert, and nothing of the application's data gets through.
TEST_F(tls_pair, refusals_end_with_the_right_alert) {
    const struct {
        const char* name;
        // Zero leaves the client's default suite list in place.
        int suite;
        // Changes the bytes on their way: which side's output (1 client), in
        // which round of the exchange, and how.
        int from;
        // Counted from 0. In round 0 the client sends its hello and the server its first flight;
        // in round 1 the client sends its key exchange flight. Round 3 comes after the handshake
        // and carries application data.
        int round;
        // Gets everything that side put out in the round and returns what is delivered instead.
        // Offsets count from the first record's header: 5 bytes of record header, then the message
        // type at 5 and its three-byte length at 6.
        std::function<str(const str&)> tamper;
        int alert;
    } cases[] = {
        {"flipped bit in application data", 0x0005, 1, 3,
         [](const str& s) {
             str t = s;
             // RC4 is a stream cipher, so a flipped bit of ciphertext flips the same bit of
             // plaintext. The last byte belongs to the MAC, which follows the data.
             t.set_character(t.length() - 1, static_cast<char>(t[t.length() - 1] ^ 1));
             return t;
         },
         tls_alert::bad_record_mac},
        {"broken padding of a Triple DES record", 0x000A, 1, 3,
         [](const str& s) {
             // The last but one block changes the last one's plaintext: its padding.
             str t = s;
             // Blocks are 8 bytes, so length - 9 is the last byte of the block before the final
             // one. In CBC mode the flip carries over to the final plaintext byte, the padding
             // length. For "more", 4 bytes and a 20-byte MAC padded to 32 give length 7, and 7 ^
             // 0x40 is 71, more than the record holds.
             const int at = t.length() - 9;
             t.set_character(at, static_cast<char>(t[at] ^ 0x40));
             return t;
         },
         tls_alert::bad_record_mac},
        {"replayed record", 0x0005, 1, 3, [](const str& s) { return s + s; }, tls_alert::bad_record_mac},
        {"suite list changed on the way: Finished does not verify", 0, 1, 0,
         [](const str& s) {
             // The hello's third suite (Triple DES, not chosen while RC4 is offered).
             str t = s;
             // Record header 5, message header 4, version 2, random 32, session id length 1, list
             // length 2, two suites 4, then 1 for the low byte of the third: 51. This needs a
             // hello with an empty session id. The two sides then hash different hellos, so the
             // client's Finished does not match the server's own sum.
             const int at = 5 + 4 + 2 + 32 + 1 + 2 + 2 * 2 + 1;
             t.set_character(at, static_cast<char>(0x35));
             return t;
         },
         tls_alert::decrypt_error},
        {"server hello done sent to a server", 0, 1, 0,
         [](const str&) { return crypto_test::from_hex("16030100040e000000"); }, tls_alert::unexpected_message},
        {"application data before the handshake", 0, 1, 0,
         [](const str& s) { return crypto_test::from_hex("170301000161") + s; }, tls_alert::unexpected_message},
        {"cipher change before the key exchange", 0, 1, 0,
         [](const str& s) { return s + crypto_test::from_hex("140301000101"); }, tls_alert::unexpected_message},
        {"client hello of SSL 3.0", 0, 1, 0,
         [](const str& s) {
             str t = s;
             // The hello's version is at offsets 9 and 10, after both headers. A zero minor number
             // turns 3.1 into 3.0.
             t.set_character(10, 0);
             return t;
         },
         tls_alert::protocol_version},
        {"record longer than the protocol allows", 0, 1, 0,
         [](const str&) { return crypto_test::from_hex("1603014e20"); }, tls_alert::record_overflow},
        {"second server hello to a client", 0, 2, 0,
         [](const str& s) { return s + s.substr(0, 5 + 4 + tls_read_u24(s, 6)); }, tls_alert::unexpected_message},
        // Each handshake message comes once, in its place: the server's
        // flight is hello, certificate, hello-done; the client's key
        // exchange flight opens with its ClientKeyExchange.
        {"second certificate to a client", 0, 2, 0,
         [](const str& s) { return with_records_before(s, 2, record_at(s, 1)); }, tls_alert::unexpected_message},
        {"two certificate requests", 0, 2, 0,
         [](const str& s) { return with_records_before(s, 2, certificate_request_record() + certificate_request_record()); },
         tls_alert::unexpected_message},
        {"certificate request before the certificate", 0, 2, 0,
         [](const str& s) { return with_records_before(s, 1, certificate_request_record()); },
         tls_alert::unexpected_message},
        {"second client key exchange to a server", 0, 1, 1,
         [](const str& s) { return with_records_before(s, 0, record_at(s, 0)); }, tls_alert::unexpected_message},
    };
    const int cases_count = static_cast<int>(sizeof cases / sizeof cases[0]);
    for (int i = 0; i < cases_count; i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // The cache is shared with the earlier cases, some of which complete a handshake and add
        // to it. The check below therefore compares with this count and not with zero.
        const int sessions_before = tls_sessions.size();
        tls_connection client(1), server(0, identity);
        if (c.suite) client.only_suites = only(c.suite);
        client.send(str("secret request"));
        // Six rounds leave room after the change in round 3 for the alert to be sent and to reach
        // the other side.
        for (int round = 0; round < 6; round++) {
            str to_server = client.take_output();
            // The queued request has already gone out by now, so "more" is the application data to
            // be changed. The replay case doubles this record: the second copy meets the next
            // sequence number and its MAC no longer fits.
            if (round == 3 && client.established() && c.round == 3) {
                client.send(str("more"));
                to_server = client.take_output();
            }
            // The offsets in the table need bytes to work on, so an empty output is passed on as
            // it is.
            if (c.from == 1 && round == c.round && !to_server.is_empty()) to_server = c.tamper(to_server);
            server.receive(to_server);
            str to_client = server.take_output();
            if (c.from == 2 && round == c.round) to_client = c.tamper(to_client);
            client.receive(to_client);
        }
        // The side that received the changed bytes must refuse; the other one learns of it through
        // the alert and fails too.
        tls_connection& refusing = c.from == 1 ? server : client;
        tls_connection& other = c.from == 1 ? client : server;
        EXPECT_TRUE(refusing.failed());
        EXPECT_EQ(refusing.alert_sent(), c.alert);
        EXPECT_EQ(other.alert_received(), c.alert);
        EXPECT_TRUE(other.failed());
        // With the client's first flight changed, the handshake cannot complete: the server must
        // hold no data and have cached no session. In the later rounds a session may rightly exist
        // already, so they are left out.
        if (c.round == 0 && c.from == 1) {
            EXPECT_TRUE(server.take_received().is_empty());
            EXPECT_EQ(tls_sessions.size(), sessions_before);
        }
    }
}

TEST_F(tls_pair, alert_record_in_the_clear) {
    tls_connection server(0, identity);
    // alert() hands back the record without queuing it or ending the connection: the output taken
    // below holds just the other alert.
    EXPECT_EQ(to_hex(server.alert(49)), alert_hex(49));
    // A handshake record of four bytes: type 0x0e, the server's hello-done, with an empty body.
    server.receive(crypto_test::from_hex("16030100040e000000"));
    EXPECT_EQ(to_hex(server.take_output()), alert_hex(tls_alert::unexpected_message));
    // After its fatal alert the connection ignores further input and does not send a second alert.
    server.receive(str("more after the end"));
    EXPECT_TRUE(server.take_output().is_empty());
}

TEST_F(tls_pair, sessions_resume_for_the_same_certificate_within_a_minute) {
    // Sessions left by other tests would spoil the counts of 1 below.
    tls_clear_sessions();
    tls_connection first_client(1), first_server(0, identity);
    first_client.start();
    pump(first_client, first_server);
    ASSERT_TRUE(first_client.established());
    ASSERT_EQ(tls_sessions.size(), 1);
    const tls_client_session session = first_client.session();

    {
        tls_connection client(1), server(0, identity);
        client.offer_session(session);
        client.send(str("again"));
        pump(client, server);
        EXPECT_TRUE(client.resumed());
        EXPECT_TRUE(server.resumed());
        EXPECT_EQ(text(server.take_received()), "again");
        EXPECT_EQ(tls_sessions.size(), 1);  // a resumption adds nothing
    }
    {
        // Another certificate on the server: a full handshake.
        certificate_peer other_peer;
        tls_identity other;
        ASSERT_TRUE(other_peer.make_key("other", 1024) && other_peer.self_signed("other", "/CN=other.test") &&
                    load_identity(other_peer, "other", other));
        tls_connection client(1), server(0, &other);
        // The server still has this session in its cache, but under the first certificate. A
        // session counts only together with the certificate it was made with, so the offer is
        // passed over and not refused.
        client.offer_session(session);
        client.start();
        pump(client, server);
        EXPECT_TRUE(client.established());
        EXPECT_FALSE(client.resumed());
        EXPECT_FALSE(server.resumed());
        EXPECT_TRUE(client.peer_certificate().compare_sensitiv(other.certificate));
    }
    tls_clear_sessions();
}

TEST(tls_sessions, cache_holds_256_and_forgets_each_after_a_minute) {
    // With the clock stopped, the test moves time itself through advance_timers. clock_run() at
    // the end lets it run again for later tests.
    clock_stop(1700000000, 0);
    tls_clear_sessions();
    const str certificate("certificate bytes");
    // A 32-byte id: the low byte 31 times, then the high byte. The last byte is needed to tell 43
    // from 299, which is 0x12b and has the same low byte 0x2b.
    auto session_id = [](int i) { return str(static_cast<char>(i & 0xff), 31) + str(static_cast<char>(i >> 8), 1); };
    // 300 sessions into 256 places push out the first 44, numbers 0 to 43. That makes 43 the last
    // one gone and 44 the oldest one kept.
    for (int i = 0; i < 300; i++) tls_cache_session(session_id(i), str('m', 48), 0x0005, certificate);
    EXPECT_EQ(tls_sessions.size(), tls_session_limit);
    EXPECT_EQ(tls_find_session(session_id(0), certificate), nullptr);    // the oldest left first
    EXPECT_EQ(tls_find_session(session_id(43), certificate), nullptr);
    EXPECT_NE(tls_find_session(session_id(44), certificate), nullptr);
    EXPECT_EQ(tls_find_session(session_id(299), str("another certificate")), nullptr);
    // In milliseconds: one short of a minute, then the missing one. The lookup in between must not
    // lengthen the session's life.
    test_support::advance_timers(59999);
    EXPECT_NE(tls_find_session(session_id(299), certificate), nullptr);
    test_support::advance_timers(1);
    EXPECT_EQ(tls_find_session(session_id(299), certificate), nullptr);
    // Just one id was looked up after the minute, so an empty cache shows that the timers remove
    // sessions and not the lookup.
    EXPECT_EQ(tls_sessions.size(), 0);
    clock_run();
}

TEST_F(tls_pair, anonymous_key_exchange_refuses_weak_groups_and_degenerate_values) {
    // A client meets the 192-bit group that a server might offer.
    {
        tls_connection client(1), server(0, identity);
        client.allow_weak_suites = server.allow_weak_suites = true;
        client.only_suites = only(0x0018);
        client.start();
        server.receive(client.take_output());
        str flight = server.take_output();
        // The server's real hello is kept, so the client is waiting for a key exchange of suite
        // 0x0018 when it gets the made-up one.
        const str hello = tls_next_record(flight);
        const str prime = from_hex("e6b4ff5631d9be9aa817c1bce090ab60b345a79a5039d09d");
        // Prime, generator 3 and public value 5, each after its two-byte length. The 24 must match
        // the bytes of prime. No signature follows, as the suite is anonymous.
        const str params = tls_u16(24) + prime + tls_u16(1) + str('\x03', 1) + tls_u16(1) + str('\x05', 1);
        const str key_exchange = str('\x0c', 1) + tls_u24(params.length()) + params;
        client.receive(hello + tls_record(22, str("\x03\x01", 2), key_exchange));
        EXPECT_EQ(client.alert_sent(), tls_alert::illegal_parameter);
    }
    // A server meets a client public value of 1.
    {
        tls_connection client(1), server(0, identity);
        client.allow_weak_suites = server.allow_weak_suites = true;
        client.only_suites = only(0x0018);
        client.start();
        server.receive(client.take_output());
        // Empties the server's output. The client is not needed any more; the server now waits for
        // the ClientKeyExchange built below.
        server.take_output();
        // 1 to any power is 1, so the shared secret would be known whatever the server's private
        // value. The message is type 0x10, length 3, then 0001 01.
        const str body = tls_u16(1) + str('\x01', 1);
        server.receive(tls_record(22, str("\x03\x01", 2), str('\x10', 1) + tls_u24(body.length()) + body));
        EXPECT_EQ(server.alert_sent(), tls_alert::illegal_parameter);
    }
}

TEST_F(tls_pair, server_chooses_by_its_own_order_and_answers_newer_versions_with_tls_1_0) {
    // Triple DES wherever it is offered, RC4-SHA before RC4-MD5, whatever
    // order the client lists them in.
    const struct {
        const char* version;
        const char* suites;
        int chosen;
    } cases[] = {
        {"0303", "00040005000a", 0x000A},
        {"0302", "00040005", 0x0005},
        {"0301", "0035000a", 0x000A},
        {"0301", "00350004", 0x0004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suites);
        const str suites = from_hex(c.suites);
        // Version, 32 random bytes, an empty session id, the suites after their length, and one
        // compression method, null.
        const str body = from_hex(c.version) + str('\x11', 32) + str('\0', 1) + tls_u16(suites.length()) + suites +
                         from_hex("0100");
        tls_connection server(0, identity);
        server.receive(tls_record(22, from_hex("0301"), str('\x01', 1) + tls_u24(body.length()) + body));
        str out = server.take_output();
        const str hello = tls_next_record(out);
        ASSERT_EQ(to_hex(hello.substr(0, 3)), "160301");
        EXPECT_EQ(to_hex(hello.substr(9, 2)), "0301");  // the version of the ServerHello
        // The session id's length is at 5 + 4 + 2 + 32 = 43. The chosen suite follows the id, here
        // at 44 + 32 = 76.
        const int id_length = static_cast<unsigned char>(hello[43]);
        EXPECT_EQ(id_length, 32);
        EXPECT_EQ(tls_read_u16(hello, 44 + id_length), c.chosen);
        EXPECT_EQ(server.suite()->number, c.chosen);
    }
}

namespace {

// Our server engine in memory as the probe's peer.
probe_transport engine(tls_connection& server) {
    return [&server](const str& bytes) {
        server.receive(bytes);
        return server.take_output();
    };
}

}  // namespace

TEST_F(tls_pair, client_hello_probes_get_tls_1_0_or_the_right_alert) {
    for (const hello_probe& c : hello_probes()) {
        SCOPED_TRACE(c.name);
        // A new connection for each probe, since a refused one takes no more input.
        tls_connection server(0, identity);
        const probe_answer answer = c.send(engine(server));
        EXPECT_EQ(answer.alert, c.alert);
        // A negative alert in the table means that the hello is accepted; the checks after this
        // block are for those.
        if (c.alert >= 0) {
            EXPECT_EQ(answer.alert_level, 2);
            EXPECT_TRUE(server.failed());
            continue;
        }
        str body;
        ASSERT_EQ(probe_message_type(answer.handshake, 0, &body), tls_message::server_hello);
        EXPECT_EQ(to_hex(body.substr(0, 2)), "0301");
        EXPECT_EQ(probe_message_type(answer.handshake, 2), tls_message::server_hello_done);
    }
}

TEST_F(tls_pair, a_client_hello_of_64_kilobytes_is_read_whole) {
    // 32000 suites we do not speak with RC4-SHA last, and a padding
    // extension: the hello spans five records, given in pieces.
    str suites;
    // The numbers run from 0x1300 to 0x13c7 and repeat. With the one appended below, the list is
    // 64000 bytes long.
    for (int i = 0; i < 31999; i++) suites += tls_u16(0x1300 + i % 200);
    suites += only(0x0005);
    const str padding = tls_u16(0x0015) + tls_u16(1500) + str('\0', 1500);
    const str hello = probe_message(tls_message::client_hello,
                                    probe_hello_body(from_hex("0303"), suites, from_hex("00"), tls_u16(padding.length()) + padding));
    // 64000 bytes of suites, 1504 of extension and 32 of random make 65536 already, and the other
    // fields lift the length above it. It then needs the top byte of the three-byte message
    // length.
    ASSERT_GT(hello.length(), 65536);
    const str records = probe_records(tls_content::handshake, hello);
    tls_connection server(0, identity);
    str out;
    // 7000 does not divide a full record, so pieces end inside records. Output is gathered after
    // each piece, because the answer may come at any of them.
    for (int at = 0; at < records.length(); at += 7000) {
        server.receive(records.substr(at, 7000));
        out += server.take_output();
    }
    const probe_answer answer = probe_read(out);
    EXPECT_EQ(answer.alert, -1);
    EXPECT_EQ(probe_message_type(answer.handshake, 0), tls_message::server_hello);
    // suite() is null until one is chosen; stop here rather than read through it.
    ASSERT_NE(server.suite(), nullptr);
    EXPECT_EQ(server.suite()->number, 0x0005);
}

// The RSA key exchange with a spoiled premaster secret goes on as if it were
// good: the server answers each spoiled one with the same single alert at
// the Finished (whose record it cannot read), as it would a wrong Finished.
TEST_F(tls_pair, spoiled_premaster_secrets_fail_alike_at_the_finished) {
    const struct {
        const char* name;
        premaster_fault fault;
    } cases[] = {
        {"sound", premaster_fault::none},
        {"version of the record layer instead of the hello's", premaster_fault::version_of_the_record},
        {"version 2.2", premaster_fault::other_version},
        {"block type 1", premaster_fault::bad_block_type},
        {"no separator", premaster_fault::no_separator},
    };
    // One stream cipher and one block cipher, since the unreadable Finished goes through different
    // decryption steps.
    for (int suite : {0x0005, 0x000A}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            tls_connection server(0, identity);
            probe_answer hello;
            const probe_answer answer = probe_rsa_handshake(engine(server), suite, c.fault, &hello);
            ASSERT_EQ(probe_message_type(hello.handshake, 2), tls_message::server_hello_done);
            // The sound secret is the control: it shows that the probe can complete a handshake,
            // so the failures below come from the fault alone.
            if (c.fault == premaster_fault::none) {
                EXPECT_EQ(answer.alert, -1);
                EXPECT_EQ(answer.cipher_changes, 1);
                EXPECT_TRUE(server.established());
                continue;
            }
            // One record and the same alert for each fault. An earlier or different answer would
            // tell the peer which check on the decrypted secret had failed.
            EXPECT_EQ(answer.records, 1);
            EXPECT_EQ(answer.alert, tls_alert::bad_record_mac);
            EXPECT_TRUE(server.failed());
        }
    }
}

TEST_F(tls_pair, a_client_answers_the_peers_client_hello_as_a_server) {
    const auto own = std::make_shared<const tls_identity>(*identity);
    for (bool ours_first : {false, true}) {
        SCOPED_TRACE(ours_first ? "after sending its own hello" : "before sending anything");
        // This peer is a local connection and hides the fixture's static member of that name. The
        // phone's role can change because it has an identity and SetUp has emptied the trusted
        // list.
        tls_connection phone(1, own), peer(1);
        // Data given before and during the handshake leaves once it is done.
        if (ours_first) {
            phone.send(str("queued "));
            // Taking the output drops the phone's own hello, so the peer does not see it.
            // substr(5, -1) cuts off the record header and keeps the rest.
            ASSERT_EQ(probe_message_type(phone.take_output().substr(5, -1), 0), tls_message::client_hello);
        }
        peer.start();
        phone.receive(peer.take_output());
        EXPECT_EQ(phone.role(), 0);
        phone.send(str("by the phone"));
        pump(phone, peer);
        ASSERT_TRUE(phone.established());
        ASSERT_TRUE(peer.established());
        // The data queued as a client survives the change of role and leaves first, in the order
        // it was given.
        EXPECT_EQ(text(peer.take_received()), ours_first ? "queued by the phone" : "by the phone");
        peer.send(str("and back"));
        pump(phone, peer);
        EXPECT_EQ(text(phone.take_received()), "and back");
    }
    // Without an identity to serve with, the hello is out of turn.
    tls_connection plain(1), peer(1);
    peer.start();
    plain.receive(peer.take_output());
    EXPECT_EQ(plain.alert_sent(), tls_alert::unexpected_message);
}

// A phone's connection that trusts certificates stays a client: the peer's
// own ClientHello is refused and nothing given to the connection leaves.
TEST_F(tls_pair, a_client_that_trusts_certificates_refuses_the_peers_client_hello) {
    // Having an entry in the list is what forbids the change of role; apart from that the setup is
    // the one of the test above.
    trusted_certificates.push_front(certificate(identity->certificate));
    const auto own = std::make_shared<const tls_identity>(*identity);
    for (bool ours_first : {false, true}) {
        SCOPED_TRACE(ours_first ? "after sending its own hello" : "before sending anything");
        tls_connection phone(1, own), peer(1);
        if (ours_first) {
            phone.send(str("REGISTER with credentials"));
            phone.take_output();
        }
        peer.start();
        phone.receive(peer.take_output());
        EXPECT_TRUE(phone.failed());
        EXPECT_EQ(phone.role(), 1);
        EXPECT_EQ(phone.alert_sent(), tls_alert::unexpected_message);
        // The text is given after the failure but before the alert is taken. Comparing the whole
        // output then shows that the alert is there and neither text is.
        phone.send(str("REGISTER after the refusal"));
        const str out = phone.take_output();
        EXPECT_EQ(to_hex(out), alert_hex(tls_alert::unexpected_message));
        peer.receive(out);
        EXPECT_EQ(peer.alert_received(), tls_alert::unexpected_message);
        EXPECT_TRUE(peer.take_received().is_empty());
    }
    trusted_certificates.clear();
}

// The anonymous suites carry no certificate for the trusted list to check:
// while it holds one, a client neither offers them nor takes one that a
// server picks, even with weak suites allowed.
TEST_F(tls_pair, anonymous_suites_are_left_out_while_certificates_are_trusted) {
    const auto offered_anonymous = [] {
        tls_connection client(1);
        client.allow_weak_suites = true;
        client.start();
        str body;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
        // count.
        EXPECT_EQ(probe_message_type(client.take_output().substr(5, -1), 0, &body), tls_message::client_hello);
        // The list length is at 2 + 32 + 1 = 35, after version, random and the length byte of an
        // empty session id; the list itself begins at 37.
        const str suites = body.substr(2 + 32 + 1 + 2, tls_read_u16(body, 2 + 32 + 1));
        int anonymous = 0;
        for (int at = 0; at < suites.length(); at += 2) {
            const tls_suite* s = tls_find_suite(tls_read_u16(suites, at), true);
            anonymous += s && s->anonymous;
        }
        return anonymous;
    };
    EXPECT_EQ(offered_anonymous(), 3);
    trusted_certificates.push_front(certificate(identity->certificate));
    EXPECT_EQ(offered_anonymous(), 0);

    // A server that picks ADH-RC4-MD5 anyway.
    tls_connection client(1);
    // Weak suites are allowed, so the refusal below can only be due to the trusted list.
    client.allow_weak_suites = true;
    client.start();
    client.take_output();
    const str hello = from_hex("0301") + str('\x21', 32) + str('\0', 1) + tls_u16(0x0018) + str('\0', 1);
    client.receive(tls_record(tls_content::handshake, from_hex("0301"), probe_message(tls_message::server_hello, hello)));
    EXPECT_EQ(client.alert_sent(), tls_alert::handshake_failure);
    trusted_certificates.clear();
}

// A CertificateRequest in its place is answered with an empty certificate
// list; an anonymous server may not send one.
TEST_F(tls_pair, a_certificate_request_is_taken_once_in_its_place) {
    {
        tls_connection client(1), server(0, identity);
        client.start();
        server.receive(client.take_output());
        // Index 2 puts the request between the certificate and the hello-done.
        client.receive(with_records_before(server.take_output(), 2, certificate_request_record()));
        EXPECT_FALSE(client.failed());
        str exchange = client.take_output();
        str body;
        ASSERT_EQ(probe_message_type(tls_next_record(exchange).substr(5, -1), 0, &body), tls_message::certificate);
        // The body is just the three-byte length of the certificate list, zero.
        EXPECT_EQ(to_hex(body), "000000");
    }
    {
        tls_connection client(1), server(0, identity);
        client.allow_weak_suites = server.allow_weak_suites = true;
        client.only_suites = only(0x0018);
        client.start();
        server.receive(client.take_output());
        // hello, key exchange, hello-done
        client.receive(with_records_before(server.take_output(), 2, certificate_request_record()));
        EXPECT_EQ(client.alert_sent(), tls_alert::unexpected_message);
    }
}

TEST_F(tls_pair, close_notify_is_sent_once_and_answered) {
    for (int suite : {0x0005, 0x000A}) {
        tls_connection client(1), server(0, identity);
        client.only_suites = only(suite);
        client.send(str("request"));
        pump(client, server);
        ASSERT_TRUE(server.established());
        client.close();
        // The second call must add nothing; the check for a single record below depends on it.
        client.close();
        str notify = client.take_output();
        const str record = tls_next_record(notify);
        EXPECT_TRUE(notify.is_empty());  // one record
        EXPECT_EQ(to_hex(record.substr(0, 3)), "150301");
        // An alert in the clear is 5 + 2 = 7 bytes. Here a 20-byte MAC is added, so RC4-SHA gives
        // 27.
        EXPECT_GT(record.length(), 7);  // protected
        server.receive(record);
        EXPECT_TRUE(server.closed());
        EXPECT_FALSE(server.failed());
        // The server's answer is its own close_notify. It ends the client as closed and not as
        // failed.
        client.receive(server.take_output());
        EXPECT_TRUE(client.closed());
        EXPECT_FALSE(client.failed());
        // The server has already sent its close_notify as the answer, so its own close() has
        // nothing left to send.
        server.close();
        EXPECT_TRUE(server.take_output().is_empty());
    }
    // Nothing to close before the handshake began.
    tls_connection idle(1);
    idle.close();
    EXPECT_TRUE(idle.take_output().is_empty());
}
