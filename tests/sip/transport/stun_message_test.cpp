// STUN message coding: the bytes of the requests the client sends, decoding
// of answers and of damaged datagrams, MESSAGE-INTEGRITY checked against
// Python's hmac, and the encoded messages read back by tshark and by the
// stun client program where they are installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "foundation/debug_log.h"
#include "foundation/hmac.h"
#include "foundation/utils.h"
#include "gtest/gtest.h"
#include "sip/transport/stun_message.h"
#include "tests/support/python.h"
#include "tests/support/random_refusal.h"

namespace {

// Copies by length, so zero bytes inside a message survive the conversion. A null data() is
// replaced by an empty text, because std::string must not be built from a null pointer.
std::string to_std(const str& s) { return std::string(s.data() ? s.data() : "", static_cast<size_t>(s.length())); }
str bytes(const std::string& hex) { return utils::hex2bin(str(hex.c_str())); }
// Lower-case digits without separators: the expected literals and Python's hexdigest() are written
// the same way, so results can be compared as plain text.
std::string hex(const str& s) { return to_std(utils::bin2hex(s, false)); }

// Sixteen different bytes, 00 to 0f, so an id that is shifted, cut or read from the wrong offset
// shows up in a comparison.
const std::string id_hex = "000102030405060708090a0b0c0d0e0f";

bool log_has(const std::string& part) {
    for (int i = 0;; i++) {
        const str line = log_buffer_line(i);
        if (line.is_empty()) return false;
        if (to_std(line).find(part) != std::string::npos) return true;
    }
}

// HMAC-SHA1 of each (key, data) pair as Python's hmac module computes it, in
// lower-case hex; one run of Python for all of them.
std::vector<std::string> python_hmac_sha1(const std::vector<std::pair<str, str>>& inputs) {
    // Keys and data travel as hex digits, which need no quoting inside the Python text. Each input
    // adds one print, so output line i belongs to input i.
    std::string program = "import hashlib, hmac\n";
    for (const auto& in : inputs)
        program += "print(hmac.new(bytes.fromhex('" + hex(in.first) + "'), bytes.fromhex('" + hex(in.second) +
                   "'), hashlib.sha1).hexdigest())\n";
    const std::string out = test_support::run_python(program);
    std::vector<std::string> codes;
    size_t start = 0;
    // Takes only pieces that end in a newline. Output without one gives an empty list, so callers
    // must check the count before they index it.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        codes.push_back(out.substr(start, end - start));
    return codes;
}

// Asks the shell whether the program can be found, with its output discarded. Tests that depend on
// an outside program skip themselves when this is false.
bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& command) { return test_support::command_output(command); }

class Stun : public ::testing::Test {
protected:
    // Clearing the buffer keeps lines logged by an earlier test from satisfying log_has. The level
    // is raised so that the messages the tests look for are recorded.
    void SetUp() override {
        log_buffer_clear();
        set_log_level(9);
    }
    void TearDown() override { set_log_level(0); }
};

// A Binding Request with USERNAME and CHANGE-REQUEST under a known key: the
// header and attributes before the MESSAGE-INTEGRITY; its length field
// already counts the 24 bytes of that attribute.
const str sample_key = "desk-phone-secret";
// The length 0x2d is 45: 8 bytes of CHANGE-REQUEST, 4 + 9 of USERNAME and 24 of the integrity
// attribute still to come. The nine-byte user name is not padded to a multiple of four, so the
// next attribute starts directly behind it.
const std::string sample_request_prefix =
    "0001002d" + id_hex + "0003000400000004" + "00060009" + "65767466a3683676" + "59";
// A Binding Response: MAPPED-ADDRESS 192.0.2.7:5060, SOURCE-ADDRESS
// 198.51.100.1:3478, CHANGED-ADDRESS 198.51.100.2:3479.
const std::string sample_response_prefix = "0101003c" + id_hex + "000100080001" + "13c4c0000207" + "000400080001" +
                                           "0d96c6336401" + "000500080001" + "0d97c6336402";

// Appends an integrity attribute (type 0008, length 0x14) whose code covers the prefix exactly as
// given. The length field is not adjusted: for a valid message the prefix must already count these
// 24 bytes.
str with_integrity(const std::string& prefix_hex, const str& key) {
    const str prefix = bytes(prefix_hex);
    return prefix + bytes("00080014" + to_std(utils::bin2hex(hmac_sha(key, prefix), false)));
}

}  // namespace

// ---- encoding -------------------------------------------------------------

TEST_F(Stun, BindingRequestWithChangeRequestEncodesTo28Bytes) {
    // The length field counts only what follows the 20-byte header: 4 bytes of attribute header
    // and 4 of value make 0008, and the whole message is 28 bytes.
    stun_message m(stun_message::binding_request, bytes(id_hex));
    m.set_attribute(stun_message::change_request, stun_u32(0));
    EXPECT_EQ(hex(m.encode()), "00010008" + id_hex + "0003000400000000");
    // encode() also leaves its result in raw, and encoding a second time gives the same bytes.
    EXPECT_EQ(hex(m.raw), hex(m.encode()));
}

// The code is computed after the length field has its final value. The attributes take 8 + 24 = 32
// bytes, so the covered header says 0x20 although the integrity attribute is not yet there; a code
// over a header saying 0008 would not match.
TEST_F(Stun, KeyAddsIntegrityOverHeaderWithFinalLength) {
    stun_message m(stun_message::binding_request, bytes(id_hex));
    m.set_attribute(stun_message::change_request, stun_u32(0));
    m.set_key("secret");
    const str out = m.encode();
    ASSERT_EQ(out.length(), 52);
    const str covered = bytes("00010020" + id_hex + "0003000400000000");
    EXPECT_EQ(hex(out.substr(0, 28)), hex(covered));
    EXPECT_EQ(hex(out.substr(28, 4)), "00080014");
    EXPECT_EQ(hex(out.substr(32, 20)), hex(hmac_sha("secret", covered)));
}

// The attributes are set in a mixed order and come out as cookie, RESPONSE-ADDRESS,
// CHANGE-REQUEST, 9 and 21. Their sizes 8 + 12 + 8 + 5 + 5 give the length 0x26. MAPPED-ADDRESS is
// left out, a hand-set integrity value is not written when there is no key, and type 22 is refused
// with a log line.
TEST_F(Stun, AttributesGoOutInFixedOrderWithoutMappedAddressOrIntegritySlot) {
    stun_message m(stun_message::binding_request, bytes(id_hex));
    m.set_attribute(stun_message::change_request, stun_u32(stun_message::change_ip));
    m.set_attribute(stun_message::response_address, stun_encode_address("10.0.0.1", 5060));
    m.set_attribute(21, "u");
    m.set_attribute(9, "e");
    m.set_attribute(stun_message::magic_cookie, bytes("72c64bc6"));
    m.set_attribute(stun_message::mapped_address, stun_encode_address("1.2.3.4", 1));
    m.set_attribute(stun_message::message_integrity, str('x', 20));
    m.set_attribute(22, "no slot");
    EXPECT_EQ(hex(m.encode()), "00010026" + id_hex + "000f000472c64bc6" + "00020008000113c40a000001" +
                                   "0003000400000004" + "0009000165" + "0015000175");
    // The cookie is recognised because it is written first, directly behind the 20-byte header.
    EXPECT_TRUE(stun_has_magic_cookie(m.raw));
    EXPECT_TRUE(log_has("STUN attribute type 22 has no slot"));
}

// An empty id asks the constructor to draw one itself. The characters are digits and lower-case
// letters, so the id is also readable text.
TEST_F(Stun, EmptyIdGetsSixteenRandomCharacters) {
    const stun_message m(stun_message::binding_request, str());
    ASSERT_EQ(m.transaction_id.length(), 16);
    for (int i = 0; i < 16; i++) {
        const char c = m.transaction_id[i];
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
    }
}

// An answer is taken by its transaction id alone: without random bytes for
// the id, neither a drawn id nor the constructor's own gives a message to
// send.
TEST_F(Stun, WithoutRandomBytesNoRequestIsBuilt) {
    // The two results start as "x", so finding them empty afterwards proves that encode() returned
    // nothing rather than that the assignment never ran.
    str drawn, encoded("x"), own("x");
    ASSERT_TRUE(test_support::without_random([&] {
        drawn = stun_transaction_id();
        // The drawn id is empty here, which sends the constructor into its own draw; that fails
        // too, and the message stays without an id.
        stun_message request(stun_message::binding_request, drawn);
        request.set_attribute(stun_message::change_request, str('\0', 4));
        encoded = request.encode();
        stun_message fallback(stun_message::binding_request, str());
        own = fallback.encode();
    }));
    EXPECT_TRUE(drawn.is_empty());
    EXPECT_EQ(hex(encoded), "");
    EXPECT_EQ(hex(own), "");
    EXPECT_TRUE(log_has("STUN: no random transaction id, message not built"));
}

TEST_F(Stun, ValueTooLongForItsLengthFieldIsRefused) {
    // An attribute's length field has 16 bits, so 0xFFFF is the largest size it can state; 0x10000
    // is the first that does not fit.
    stun_message m(stun_message::binding_request, bytes(id_hex));
    m.set_attribute(stun_message::username, str('u', 0x10000));
    EXPECT_TRUE(m.encode().is_empty());
    EXPECT_TRUE(log_has("STUN attribute 0x0006 too long (65536 bytes)"));
    // Each value fits but all of them together do not.
    m.set_attribute(stun_message::username, str('u', 0xFFF0));
    // Each value fits its own field, but 4 + 65520 + 4 + 32 = 65560 exceeds the 65535 that the
    // message's length field can hold.
    m.set_attribute(stun_message::password, str('p', 0x20));
    EXPECT_TRUE(m.encode().is_empty());
    EXPECT_TRUE(log_has("STUN message too long"));
    // An empty value removes the attribute together with its header. What remains is 4 + 65520 =
    // 65524 and fits again, which also shows that a refused encode() leaves the message usable.
    m.set_attribute(stun_message::password, str());
    EXPECT_EQ(m.encode().length(), 20 + 4 + 0xFFF0);
}

// ---- decoding -------------------------------------------------------------

TEST_F(Stun, EncodedMessageDecodesToItsParts) {
    stun_message m(stun_message::binding_request, bytes(id_hex));
    m.set_attribute(stun_message::response_address, stun_encode_address("192.0.2.9", 40000));
    m.set_attribute(stun_message::change_request, stun_u32(4));
    // Three bytes, so the integrity attribute behind it starts at an odd offset. A decoder that
    // skipped padding would miss it.
    m.set_attribute(stun_message::username, "odd");
    m.set_key("k");
    const stun_message d(m.encode());
    EXPECT_EQ(d.type, stun_message::binding_request);
    EXPECT_EQ(hex(d.transaction_id), id_hex);
    EXPECT_EQ(stun_get_u32(d.attribute(stun_message::change_request)), 4u);
    EXPECT_EQ(to_std(d.attribute(stun_message::username)), "odd");
    str address;
    int port = 0;
    ASSERT_TRUE(stun_decode_address(d.attribute(stun_message::response_address), address, port));
    EXPECT_EQ(to_std(address), "192.0.2.9");
    EXPECT_EQ(port, 40000);
    // The code was never set by the test: encode() added it because of the key, and decoding
    // stores it in its slot like other attributes.
    EXPECT_EQ(d.attribute(stun_message::message_integrity).length(), 20);
    EXPECT_TRUE(stun_check_integrity(d, "k"));
    EXPECT_TRUE(d.unrecognised_types.is_empty());
}

// Damaged and unusual datagrams: decoding takes what the bytes reach and
// never reads past them.
TEST_F(Stun, DecodingTakesWhatTheBytesReach) {
    // One datagram and what must be read from it. The values are listed in ascending type order,
    // because the check below collects the slots in that order.
    struct decode_case {
        const char* what;
        std::string input;
        int type;
        std::string id;
        std::vector<std::pair<int, std::string>> values;  // every non-empty slot
        std::string unrecognised;
    };
    // Missing bytes of a number count as zero, so the single byte 01 gives type 0x0100. Attributes
    // are parsed only if the length field plus 20 equals the datagram size; otherwise everything
    // behind the first four bytes lands in the id. A value that claims 0x10 bytes with three left
    // keeps those three.
    const std::vector<decode_case> cases = {
        {"empty", "", 0, "", {}, ""},
        {"one byte", "01", 0x0100, "", {}, ""},
        {"three bytes", "000100", 1, "", {}, ""},
        {"header only", "01010000" + id_hex, 0x0101, id_hex, {}, ""},
        {"header cut short", "010100000001", 0x0101, "0001", {}, ""},
        {"length beyond the data", "00010100" + id_hex + "000300040000", 1, id_hex + "000300040000", {}, ""},
        {"length short of the attributes",
         "00010000" + id_hex + "0003000400000004",
         1,
         id_hex + "0003000400000004",
         {},
         ""},
        {"value past the end", "00010007" + id_hex + "00060010616263", 1, id_hex, {{6, "616263"}}, ""},
        {"attribute header cut", "00010003" + id_hex + "000600", 1, id_hex, {}, ""},
        {"lone byte after the id", "00010001" + id_hex + "0f", 1, id_hex, {}, "0f00"},
        {"two MAPPED-ADDRESS, the second kept",
         "01010018" + id_hex + "000100080001000101020304" + "000100080001000205060708",
         0x0101,
         id_hex,
         {{1, "0001000205060708"}},
         ""},
        {"types outside the slots",
         "01010012" + id_hex + "802000000016000100" + "000000000015000171",
         0x0101,
         id_hex,
         {{21, "71"}},
         "00160000"},
        {"zero length value leaves the slot empty", "01010004" + id_hex + "00060000", 0x0101, id_hex, {}, ""},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.what);
        const stun_message m(bytes(c.input));
        // raw keeps the datagram as received, even where the parsed parts cover only some of it.
        EXPECT_EQ(hex(m.raw), c.input);
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(hex(m.transaction_id), c.id);
        std::vector<std::pair<int, std::string>> values;
        // Slots are numbered from 1, and type 0 has none. An absent attribute and one of zero
        // length look the same here, as both give an empty value.
        for (int t = 1; t <= stun_message::slot_count; t++)
            if (!m.attribute(t).is_empty()) values.emplace_back(t, hex(m.attribute(t)));
        EXPECT_EQ(values, c.values);
        // Two bytes per type, in order of arrival. Type 0x8020 is logged but not listed: RFC 3489
        // makes types above 0x7fff optional, so a receiver may ignore them, while 0x0016 and
        // 0x0000 are reported.
        EXPECT_EQ(hex(m.unrecognised_types), c.unrecognised);
        EXPECT_FALSE(stun_check_integrity(m, sample_key));
    }
    EXPECT_TRUE(log_has("Unknown message attribute type 0x8020"));
    EXPECT_TRUE(log_has("Unknown message attribute type 0x0016"));
    EXPECT_TRUE(log_has("Unknown message attribute type 0x0000"));
}

// ---- MESSAGE-INTEGRITY ------------------------------------------------------

TEST_F(Stun, SampleMessagesVerifyAgainstPythonHmac) {
    const std::vector<std::string> prefixes = {sample_request_prefix, sample_response_prefix};
    const std::vector<std::string> codes =
        python_hmac_sha1({{sample_key, bytes(prefixes[0])}, {sample_key, bytes(prefixes[1])}});
    // Must stop the test here, since the loop and the encoder check below index codes directly.
    ASSERT_EQ(codes.size(), 2u) << "python3 did not run";
    for (size_t i = 0; i < prefixes.size(); i++) {
        ASSERT_EQ(codes[i].size(), 40u);
        const stun_message m(bytes(prefixes[i] + "00080014" + codes[i]));
        EXPECT_TRUE(stun_check_integrity(m, sample_key));
        // Only the case of the last letter differs, so the key must be used byte for byte.
        EXPECT_FALSE(stun_check_integrity(m, "desk-phone-secreT"));
        EXPECT_FALSE(stun_check_integrity(m, ""));
    }
    // The encoder writes the same request from its parts.
    stun_message request(stun_message::binding_request, bytes(id_hex));
    // The escape \xa3 ends before the h, which is no hex digit, so this is the nine-byte value
    // 65767466a368367659 of the sample. One byte lies outside ASCII, so the value must pass
    // through unchanged.
    request.set_attribute(stun_message::username, "evtf\xa3h6vY");
    request.set_attribute(stun_message::change_request, stun_u32(4));
    request.set_key(sample_key);
    // USERNAME was set first, yet the sample has CHANGE-REQUEST in front: the encoder's fixed
    // order decides, and the length 0x2d is its own sum.
    EXPECT_EQ(hex(request.encode()), sample_request_prefix + "00080014" + codes[0]);
    // The answer's addresses.
    const stun_message response(with_integrity(sample_response_prefix, sample_key));
    str address;
    int port = 0;
    ASSERT_TRUE(stun_decode_address(response.attribute(stun_message::mapped_address), address, port));
    EXPECT_EQ(to_std(address) + ":" + std::to_string(port), "192.0.2.7:5060");
    ASSERT_TRUE(stun_decode_address(response.attribute(stun_message::source_address), address, port));
    EXPECT_EQ(to_std(address) + ":" + std::to_string(port), "198.51.100.1:3478");
    EXPECT_FALSE(response.attribute(stun_message::changed_address).is_empty());
}

TEST_F(Stun, DamagedOrMisplacedIntegrityFails) {
    const str good = with_integrity(sample_response_prefix, sample_key);
    // The undamaged message must pass first; otherwise the failures expected below would prove
    // nothing about the damage.
    ASSERT_TRUE(stun_check_integrity(stun_message(good), sample_key));
    // The message is 20 + 60 = 80 bytes long, so the 20-byte code starts at offset 60.
    const int code_at = good.length() - 20;

    // A code that differs only in the case of a letter byte: texts compared
    // without regard to case would take it.
    int letter = -1;
    for (int i = code_at; i < good.length() && letter < 0; i++) {
        const char c = good[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = i;
    }
    // The code is fixed by the sample key and prefix. After changing either, it may hold no byte
    // in the letter range, and the case test would have nothing to flip.
    ASSERT_GE(letter, 0) << "the sample's code holds no letter byte";
    str case_flipped = good;
    // Bit 0x20 is the only difference between an upper-case and a lower-case ASCII letter.
    case_flipped.set_character(letter, static_cast<char>(good[letter] ^ 0x20));

    str address_changed = good;
    address_changed.set_character(30, static_cast<char>(good[30] ^ 1));

    // Integrity followed by another attribute, and an integrity attribute of
    // the wrong length.
    const str not_last = bytes("01010040" + id_hex) + good.substr(20, -1) + bytes("00060000");
    const str wrong_length = bytes(sample_response_prefix + "00080013") + good.substr(code_at, 19);

    // The last 24 bytes look like a valid integrity attribute over what
    // precedes them, but they lie inside a USERNAME value.
    const std::string hidden_prefix = "00010024" + id_hex + "00060020" + "0102030405060708";
    // The USERNAME claims 0x20 = 32 bytes: 8 of filler and the 24 that look like integrity. The
    // check must therefore rely on the parsed attributes and not just on the tail of the datagram.
    const str hidden = with_integrity(hidden_prefix, sample_key);

    const std::vector<std::pair<const char*, str>> cases = {
        {"letter case changed", case_flipped},
        {"address changed", address_changed},
        {"last code byte changed",
         good.substr(0, good.length() - 1) + str(static_cast<char>(good[good.length() - 1] ^ 0x80), 1)},
        {"truncated", good.substr(0, good.length() - 1)},
        {"not the last attribute", not_last},
        {"wrong length", wrong_length},
        {"inside another value", hidden},
        {"too short", with_integrity("0001", sample_key)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_FALSE(stun_check_integrity(stun_message(c.second), sample_key));
    }
}

// ---- helpers --------------------------------------------------------------

TEST_F(Stun, NumbersAndHeaderHelpers) {
    EXPECT_EQ(hex(stun_u32(0x0102a3f4)), "0102a3f4");
    // Only the first four bytes are read; the trailing ff is ignored.
    EXPECT_EQ(stun_get_u32(bytes("0102a3f4ff")), 0x0102a3f4u);
    // A short input is filled with zero bytes on the right, so 0102 becomes 0x01020000 and not
    // 0x0102.
    EXPECT_EQ(stun_get_u32(bytes("0102")), 0x01020000u);
    EXPECT_EQ(stun_get_u16(bytes("ff")), 0xff00u);
    EXPECT_EQ(stun_get_u16(str()), 0u);
    // The largest possible result, 65555, does not fit in 16 bits, so the sum must be made in a
    // wider type.
    EXPECT_EQ(stun_message_length(bytes("0101ffff" + id_hex)), 0xffff + 20);
    // Dropping two hex digits leaves 19 bytes, one short of a header, and the length is then 0
    // whatever the length field says.
    EXPECT_EQ(stun_message_length(bytes("0101ffff" + id_hex.substr(2))), 0);
    EXPECT_TRUE(stun_has_magic_cookie(bytes("00010008" + id_hex + "000f000472c64bc6")));
    // The cookie must be there with all four bytes: here the last one is cut off, and in the next
    // line it differs by one.
    EXPECT_FALSE(stun_has_magic_cookie(bytes("00010008" + id_hex + "000f000472c64b")));
    EXPECT_FALSE(stun_has_magic_cookie(bytes("00010008" + id_hex + "000f000472c64bc7")));
}

TEST_F(Stun, AddressForms) {
    EXPECT_EQ(hex(stun_encode_address("10.0.0.1", 5060)), "000113c40a000001");
    // Encoding does not reject odd text. 300 is 0x12c and keeps only its low byte 2c, and the
    // missing fourth part becomes 0.
    EXPECT_EQ(hex(stun_encode_address("255.1.300.", 65535)), "0001ffffff012c00");

    str address = "unchanged";
    int port = 7;
    ASSERT_TRUE(stun_decode_address(bytes("000113c4c0000207"), address, port));
    EXPECT_EQ(to_std(address), "192.0.2.7");
    EXPECT_EQ(port, 5060);
    // The first byte is not examined.
    ASSERT_TRUE(stun_decode_address(bytes("ff01ffffffffffff"), address, port));
    EXPECT_EQ(to_std(address) + ":" + std::to_string(port), "255.255.255.255:65535");

    // Fresh marker values: the three refusals below must leave both outputs untouched, so a caller
    // keeps what it had.
    address = "unchanged";
    port = 7;
    EXPECT_FALSE(stun_decode_address(bytes("01020304050607"), address, port));
    EXPECT_TRUE(log_has("Cannot extract address (wrong size 7)"));
    // This input has both a wrong size and a wrong family. The log names the size, so that check
    // comes first.
    EXPECT_FALSE(stun_decode_address(bytes("000213c4c000020700"), address, port));
    EXPECT_TRUE(log_has("Cannot extract address (wrong size 9)"));
    EXPECT_FALSE(stun_decode_address(bytes("000213c4c0000207"), address, port));
    EXPECT_TRUE(log_has("Cannot extract address (No IPv4 address)"));
    EXPECT_EQ(to_std(address), "unchanged");
    EXPECT_EQ(port, 7);
}

// An answer is taken by its transaction id, so the ids must not follow the
// C library's generator: the same seed twice gives other ids.
TEST_F(Stun, TransactionIdsDoNotFollowTheSeededGenerator) {
    // Seeding with the same number makes rand() repeat its sequence, so ids built from it would
    // come out equal.
    srand(42);
    const str first = stun_transaction_id();
    srand(42);
    const str second = stun_transaction_id();
    EXPECT_EQ(first.length(), 16);
    EXPECT_EQ(second.length(), 16);
    EXPECT_NE(hex(first), hex(second));
}

// ---- other readers ----------------------------------------------------------

// Messages encoded here, one datagram each to port 3478 in a capture made
// with text2pcap, read by tshark: each is STUN and none is marked malformed
// or carries an expert error.
TEST_F(Stun, EncodedMessagesDecodeInTshark) {
    if (!have_program("tshark") || !have_program("text2pcap")) GTEST_SKIP() << "tshark or text2pcap missing";
    std::vector<str> messages;
    {
        // One message grows from step to step and is encoded after each. The four requests have
        // attribute lengths of 8, 8, 20 and 52; the last adds 8 for the user name and 24 for the
        // integrity.
        stun_message m(stun_message::binding_request, stun_transaction_id());
        m.set_attribute(stun_message::change_request, stun_u32(0));
        messages.push_back(m.encode());
        m.set_attribute(stun_message::change_request, stun_u32(stun_message::change_ip));
        messages.push_back(m.encode());
        m.set_attribute(stun_message::response_address, stun_encode_address("192.0.2.7", 5060));
        messages.push_back(m.encode());
        m.set_attribute(stun_message::username, "user");
        m.set_key(sample_key);
        messages.push_back(m.encode());
        stun_message answer(stun_message::binding_response, m.transaction_id);
        answer.set_attribute(stun_message::source_address, stun_encode_address("198.51.100.1", 3478));
        answer.set_attribute(stun_message::changed_address, stun_encode_address("198.51.100.2", 3479));
        messages.push_back(answer.encode());
    }
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/stun_tshark_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    {
        std::string text;
        char line[32];
        for (const str& m : messages) {
            for (int i = 0; i < m.length(); i++) {
                // text2pcap expects a hex offset at the start of each line and begins a new packet
                // when the offset returns to 0. That is how one file holds all messages.
                if (i % 16 == 0) {
                    snprintf(line, sizeof line, "%s%06x", i ? "\n" : "", i);
                    text += line;
                }
                // Without the cast a byte from 0x80 up could be sign-extended and printed as
                // ffffff80.
                snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(m[i]));
                text += line;
            }
            text += "\n";
        }
        FILE* f = fopen((dir + "/messages.txt").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    // Adds a UDP header with source port 40000 and destination port 3478, the STUN port by which
    // tshark picks its decoder.
    run("text2pcap -q -u 40000,3478 " + dir + "/messages.txt " + dir + "/messages.pcap 2>&1");
    const std::string summary = run("tshark -n -r " + dir +
                                    "/messages.pcap -T fields -e frame.number -e classicstun.type "
                                    "-e classicstun.length -e _ws.malformed -e _ws.expert.severity 2>/dev/null");
    const std::string detail = run("tshark -n -V -r " + dir + "/messages.pcap 2>/dev/null");
    // Removed before the checks on the output, since a failing ASSERT leaves the test at once.
    std::system(("rm -rf " + dir).c_str());

    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t end; (end = summary.find('\n', start)) != std::string::npos; start = end + 1)
        rows.push_back(summary.substr(start, end - start));
    ASSERT_EQ(rows.size(), messages.size()) << summary;
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i]);
        char expected[64];
        const int type = stun_get_u16(messages[i]);
        // The fields are separated by tabs, and the last two, malformed and expert severity, must
        // be empty. The first message gives 1, 0x0001 and 0x0008 followed by two tabs.
        snprintf(expected, sizeof expected, "%zu\t0x%04x\t0x%04x\t\t", i + 1, type, messages[i].length() - 20);
        EXPECT_EQ(rows[i], expected);
    }
    EXPECT_EQ(detail.find("Malformed"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("Expert Info (Error"), std::string::npos) << detail;
    EXPECT_NE(detail.find("192.0.2.7"), std::string::npos) << detail;
    EXPECT_NE(detail.find("198.51.100.2"), std::string::npos) << detail;
}

// The stun client program runs its NAT tests against a loopback socket that
// this test answers: every request it sends decodes here as a Binding Request,
// and its verdict shows that it read the answers encoded here.
TEST_F(Stun, StunClientProgramReadsEncodedAnswers) {
    if (!have_program("stun")) GTEST_SKIP() << "stun client missing";
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, so the system picks a free one; getsockname then tells which, for the
    // client's command line and for the addresses in the answers.
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t server_size = sizeof server;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&server), &server_size), 0);
    const int port = ntohs(server.sin_port);
    // Silence on the socket for this long means the client has finished.
    timeval quiet{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);

    // Started after the bind, so the first request waits in the socket's queue even if it arrives
    // before recvfrom is called.
    FILE* client = popen(("stun 127.0.0.1:" + std::to_string(port) + " -v 2>&1").c_str(), "r");
    ASSERT_NE(client, nullptr);
    int requests = 0;
    for (;;) {
        char buffer[2048];
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        // The timeout arrives here as an error too, and it is the normal way out of the loop.
        if (n < 0) break;
        const stun_message request(str(buffer, static_cast<int>(n)));
        EXPECT_EQ(request.type, stun_message::binding_request);
        EXPECT_EQ(request.transaction_id.length(), 16);
        // The length field plus the header accounts for the whole datagram, so attributes were
        // parsed and nothing trails behind them.
        EXPECT_EQ(stun_message_length(request.raw), n);
        EXPECT_EQ(request.attribute(stun_message::change_request).length(), 4);
        EXPECT_TRUE(request.unrecognised_types.is_empty());
        requests++;

        // The client matches an answer to its request by the transaction id, so it must be echoed.
        stun_message answer(stun_message::binding_response, request.transaction_id);
        answer.set_attribute(stun_message::source_address, stun_encode_address("127.0.0.1", port));
        answer.set_attribute(stun_message::changed_address, stun_encode_address("127.0.0.1", port));
        const str encoded = answer.encode();
        // The encoder never writes MAPPED-ADDRESS (the phone only reads it):
        // the test puts the client's own address in front of the attributes.
        const str attributes = bytes("00010008") + stun_encode_address(inet_ntoa(from.sin_addr), ntohs(from.sin_port)) +
                               encoded.substr(20, -1);
        // The header is rebuilt because the added attribute changes the length: three addresses of
        // 12 bytes make 36, written as 00 24. Both length bytes are cast to char to get a
        // two-character text; with an int as second argument, str repeats its first character, as
        // in str('x', 20).
        const str reply =
            encoded.substr(0, 2) +
            str(static_cast<char>(attributes.length() >> 8), static_cast<char>(attributes.length() & 0xff)) +
            encoded.substr(4, 16) + attributes;
        sendto(fd, reply.data(), static_cast<size_t>(reply.length()), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
    // Read only after the loop has ended: reading up to the end of the output earlier would block
    // while the client still waits for answers.
    std::string output;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, client)) > 0) output.append(chunk, got);
    pclose(client);
    close(fd);
    // The checks inside the loop run per datagram, so without this a client that sent nothing
    // would pass them all.
    EXPECT_GT(requests, 0);
    const std::string ours = "127.0.0.1:" + std::to_string(port);
    EXPECT_NE(output.find("SourceAddress = " + ours), std::string::npos) << output;
    EXPECT_NE(output.find("ChangedAddress = " + ours), std::string::npos) << output;
    // On loopback no address is translated, so the mapped address in the answers equals the
    // client's own, and its verdict must be an open network.
    EXPECT_NE(output.find("Primary: Open"), std::string::npos) << output;
}
