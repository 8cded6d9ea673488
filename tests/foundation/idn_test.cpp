#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/idn.h"
#include "foundation/punycode.h"
#include "tests/support/python.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

// The sample strings of RFC 3492, section 7.1, as code point lists ("U+"
// marks the code points with the upper-case flag) and their Punycode. The
// samples whose deltas exceed our limit of 65535 report overflow instead.
struct rfc_sample {
    const char* name;
    const char* code_points;
    const char* punycode;
    punycode_status status;
};

const rfc_sample rfc_samples[] = {
    {"A Arabic",
     "u+0644 u+064A u+0647 u+0645 u+0627 u+0628 u+062A u+0643 u+0644 u+0645 u+0648 u+0634 u+0639 u+0631 u+0628 "
     "u+064A u+061F ",
     "egbpdaj6bu4bxfgehfvwxn", punycode_success},
    {"B Chinese simplified", "u+4ED6 u+4EEC u+4E3A u+4EC0 u+4E48 u+4E0D u+8BF4 u+4E2D u+6587 ",
     "ihqwcrb4cv8a8dqg056pqjye", punycode_overflow},
    {"C Chinese traditional", "u+4ED6 u+5011 u+7232 u+4EC0 u+9EBD u+4E0D u+8AAA u+4E2D u+6587 ",
     "ihqwctvzc91f659drss3x8bo0yb", punycode_success},
    {"D Czech",
     "U+0050 u+0072 u+006F u+010D u+0070 u+0072 u+006F u+0073 u+0074 u+011B u+006E u+0065 u+006D u+006C u+0075 "
     "u+0076 u+00ED u+010D u+0065 u+0073 u+006B u+0079 ",
     "Proprostnemluvesky-uyb24dma41a", punycode_success},
    {"E Hebrew",
     "u+05DC u+05DE u+05D4 u+05D4 u+05DD u+05E4 u+05E9 u+05D5 u+05D8 u+05DC u+05D0 u+05DE u+05D3 u+05D1 u+05E8 "
     "u+05D9 u+05DD u+05E2 u+05D1 u+05E8 u+05D9 u+05EA ",
     "4dbcagdahymbxekheh6e0a7fei0b", punycode_success},
    {"F Hindi",
     "u+092F u+0939 u+0932 u+094B u+0917 u+0939 u+093F u+0928 u+094D u+0926 u+0940 u+0915 u+094D u+092F u+094B "
     "u+0902 u+0928 u+0939 u+0940 u+0902 u+092C u+094B u+0932 u+0938 u+0915 u+0924 u+0947 u+0939 u+0948 u+0902 ",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd", punycode_success},
    {"G Japanese",
     "u+306A u+305C u+307F u+3093 u+306A u+65E5 u+672C u+8A9E u+3092 u+8A71 u+3057 u+3066 u+304F u+308C u+306A "
     "u+3044 u+306E u+304B ",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa", punycode_overflow},
    {"H Korean",
     "u+C138 u+ACC4 u+C758 u+BAA8 u+B4E0 u+C0AC u+B78C u+B4E4 u+C774 u+D55C u+AD6D u+C5B4 u+B97C u+C774 u+D574 "
     "u+D55C u+B2E4 u+BA74 u+C5BC u+B9C8 u+B098 u+C88B u+C744 u+AE4C ",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c", punycode_overflow},
    {"I Russian",
     "U+043F u+043E u+0447 u+0435 u+043C u+0443 u+0436 u+0435 u+043E u+043D u+0438 u+043D u+0435 u+0433 u+043E "
     "u+0432 u+043E u+0440 u+044F u+0442 u+043F u+043E u+0440 u+0443 u+0441 u+0441 u+043A u+0438 ",
     "b1abfaaepdrnnbgefbaDotcwatmq2g4l", punycode_success},
    {"J Spanish",
     "U+0050 u+006F u+0072 u+0071 u+0075 u+00E9 u+006E u+006F u+0070 u+0075 u+0065 u+0064 u+0065 u+006E u+0073 "
     "u+0069 u+006D u+0070 u+006C u+0065 u+006D u+0065 u+006E u+0074 u+0065 u+0068 u+0061 u+0062 u+006C u+0061 "
     "u+0072 u+0065 u+006E U+0045 u+0073 u+0070 u+0061 u+00F1 u+006F u+006C ",
     "PorqunopuedensimplementehablarenEspaol-fmd56a", punycode_success},
    {"K Vietnamese",
     "U+0054 u+1EA1 u+0069 u+0073 u+0061 u+006F u+0068 u+1ECD u+006B u+0068 u+00F4 u+006E u+0067 u+0074 u+0068 "
     "u+1EC3 u+0063 u+0068 u+1EC9 u+006E u+00F3 u+0069 u+0074 u+0069 u+1EBF u+006E u+0067 U+0056 u+0069 u+1EC7 "
     "u+0074 ",
     "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g", punycode_overflow},
    {"L 3nen B gumi", "u+0033 u+5E74 U+0042 u+7D44 u+91D1 u+516B u+5148 u+751F ", "3B-ww4c5e180e575a65lsy2b",
     punycode_success},
    {"M with SUPER MONKEYS",
     "u+5B89 u+5BA4 u+5948 u+7F8E u+6075 u+002D u+0077 u+0069 u+0074 u+0068 u+002D U+0053 U+0055 U+0050 U+0045 "
     "U+0052 u+002D U+004D U+004F U+004E U+004B U+0045 U+0059 U+0053 ",
     "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n", punycode_overflow},
    {"N Hello Another Way",
     "U+0048 u+0065 u+006C u+006C u+006F u+002D U+0041 u+006E u+006F u+0074 u+0068 u+0065 u+0072 u+002D U+0057 "
     "u+0061 u+0079 u+002D u+305D u+308C u+305E u+308C u+306E u+5834 u+6240 ",
     "Hello-Another-Way--fc4qua05auwb3674vfr0b", punycode_overflow},
    {"O hitotsu yane", "u+3072 u+3068 u+3064 u+5C4B u+6839 u+306E u+4E0B u+0032 ", "2-u9tlzr9756bt3uc0v",
     punycode_success},
    {"P Maji de Koi", "U+004D u+0061 u+006A u+0069 u+3067 U+004B u+006F u+0069 u+3059 u+308B u+0035 u+79D2 u+524D ",
     "MajiKoi5-783gue6qz075azm5e", punycode_overflow},
    {"Q pafii de runba", "u+30D1 u+30D5 u+30A3 u+30FC u+0064 u+0065 u+30EB u+30F3 u+30D0 ", "de-jg4avhby1noc0d",
     punycode_success},
    {"R sono supiido de", "u+305D u+306E u+30B9 u+30D4 u+30FC u+30C9 u+3067 ", "d9juau41awczczp",
     punycode_success},
    {"S dollar", "u+002D u+003E u+0020 u+0024 u+0031 u+002E u+0030 u+0030 u+0020 u+003C u+002D ", "-> $1.00 <--",
     punycode_success},
};

// Code points and case flags of a code point list written as above.
void parse_points(const std::string& list, std::vector<uint32_t>& points, std::vector<unsigned char>& flags) {
    std::istringstream in(list);
    std::string entry;
    while (in >> entry) {
        flags.push_back(entry[0] == 'U');
        points.push_back(static_cast<uint32_t>(std::stoul(entry.substr(2), nullptr, 16)));
    }
}

punycode_status encode(const std::vector<uint32_t>& points, const std::vector<unsigned char>* flags,
                       uint32_t room, std::string& out) {
    std::vector<char> buffer(room + 1);
    uint32_t used = room;
    const punycode_status status = punycode_encode(static_cast<uint32_t>(points.size()), points.data(),
                                                   flags ? flags->data() : nullptr, used, buffer.data());
    if (status == punycode_success) out.assign(buffer.data(), used);
    return status;
}

punycode_status decode(const std::string& in, uint32_t room, std::vector<uint32_t>& points,
                       std::vector<unsigned char>& flags) {
    points.assign(room + 1, 0);
    flags.assign(room + 1, 0);
    uint32_t used = room;
    const punycode_status status =
        punycode_decode(static_cast<uint32_t>(in.size()), in.data(), used, points.data(), flags.data());
    if (status == punycode_success) {
        points.resize(used);
        flags.resize(used);
    }
    return status;
}

std::string python_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// Every sample encodes to its RFC text (with the case annotation) and decodes
// back to its code points and flags, or reports overflow both ways when its
// deltas exceed the 65535 limit.
TEST(PunycodeTest, RfcSamplesRoundTrip) {
    for (const rfc_sample& sample : rfc_samples) {
        SCOPED_TRACE(sample.name);
        std::vector<uint32_t> points;
        std::vector<unsigned char> flags;
        parse_points(sample.code_points, points, flags);

        std::string encoded;
        EXPECT_EQ(encode(points, &flags, 256, encoded), sample.status);
        std::vector<uint32_t> decoded;
        std::vector<unsigned char> decoded_flags;
        EXPECT_EQ(decode(sample.punycode, 256, decoded, decoded_flags), sample.status);

        const std::string ace = std::string("xn--") + sample.punycode;
        if (sample.status == punycode_success) {
            EXPECT_EQ(encoded, sample.punycode);
            EXPECT_EQ(decoded, points);
            EXPECT_EQ(decoded_flags, flags);
            // The same through the code point lists of the IDN layer.
            EXPECT_EQ(text(code_list_to_ace(str(sample.code_points))), ace);
            // The list form decodes the first blank-free word of a label only.
            if (ace.find(' ') == std::string::npos) {
                EXPECT_EQ(text(ace_to_code_list(str(ace.c_str()))), sample.code_points);
            }
        } else {
            EXPECT_TRUE(code_list_to_ace(str(sample.code_points)).is_empty());
            EXPECT_TRUE(ace_to_code_list(str(ace.c_str())).is_empty());
        }
    }
}

// The sample table itself agrees with Python's Punycode codec (which has no
// case annotation, hence the comparison in lower case).
TEST(PunycodeTest, RfcSampleTableMatchesPython) {
    std::string program = "import codecs\nfor cps in [\n";
    for (const rfc_sample& sample : rfc_samples) {
        std::vector<uint32_t> points;
        std::vector<unsigned char> flags;
        parse_points(sample.code_points, points, flags);
        program += "  [";
        for (uint32_t p : points) program += std::to_string(p) + ",";
        program += "],\n";
    }
    program += "]:\n  print(codecs.encode(''.join(map(chr, cps)), 'punycode').decode().lower())\n";
    const std::string output = test_support::run_python(program);
    ASSERT_FALSE(output.empty()) << "python3 could not be run";
    std::istringstream lines(output);
    for (const rfc_sample& sample : rfc_samples) {
        std::string line;
        std::getline(lines, line);
        std::string expected = sample.punycode;
        for (char& c : expected) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(line, expected) << sample.name;
    }
}

// Random code point sequences without case flags: what encodes within the
// limit agrees with Python and decodes back.
TEST(PunycodeTest, RandomSequencesAgreeWithPython) {
    std::mt19937 random(3492);
    std::vector<std::vector<uint32_t>> inputs;
    for (int k = 0; k < 300; k++) {
        std::vector<uint32_t> points(1 + random() % 30);
        // Mostly near the basic range so that the deltas stay in bounds.
        const uint32_t span = k % 3 == 0 ? 0x3000 : 0x400;
        for (uint32_t& p : points) p = random() % 4 == 0 ? 0x20 + random() % 0x5f : 0x80 + random() % span;
        inputs.push_back(points);
    }

    std::string program = "import codecs\nfor cps in [\n";
    for (const auto& points : inputs) {
        program += "  [";
        for (uint32_t p : points) program += std::to_string(p) + ",";
        program += "],\n";
    }
    program += "]:\n  print(codecs.encode(''.join(map(chr, cps)), 'punycode').decode())\n";
    const std::string output = test_support::run_python(program);
    ASSERT_FALSE(output.empty()) << "python3 could not be run";

    std::istringstream lines(output);
    int encoded_count = 0;
    for (const auto& points : inputs) {
        std::string expected;
        std::getline(lines, expected);
        std::string encoded;
        const punycode_status status = encode(points, nullptr, 256, encoded);
        if (status == punycode_overflow) continue;
        ASSERT_EQ(status, punycode_success);
        encoded_count++;
        EXPECT_EQ(encoded, expected);
        std::vector<uint32_t> decoded;
        std::vector<unsigned char> flags;
        ASSERT_EQ(decode(encoded, 256, decoded, flags), punycode_success) << encoded;
        EXPECT_EQ(decoded, points);
    }
    EXPECT_GT(encoded_count, 200);
}

TEST(PunycodeTest, StatusValues) {
    std::vector<uint32_t> points;
    std::vector<unsigned char> flags;
    std::string out;

    // Output room: "bcher-kva" needs 9 places; the basic code points need two
    // places each so that the delimiter always fits.
    const std::vector<uint32_t> buecher = {'b', 0xfc, 'c', 'h', 'e', 'r'};
    EXPECT_EQ(encode(buecher, nullptr, 9, out), punycode_success);
    EXPECT_EQ(out, "bcher-kva");
    EXPECT_EQ(encode(buecher, nullptr, 8, out), punycode_big_output);
    EXPECT_EQ(encode(buecher, nullptr, 5, out), punycode_big_output);
    EXPECT_EQ(encode(buecher, nullptr, 0, out), punycode_big_output);

    // Code points at or above the limit cannot be represented.
    EXPECT_EQ(encode({0x10000}, nullptr, 256, out), punycode_overflow);
    EXPECT_EQ(encode({'a', 0x1F600, 0xfc}, nullptr, 256, out), punycode_overflow);

    // Digits outside a-z, A-Z, 0-9 after the delimiter; bytes above 0x7F
    // before it; input that ends inside a number.
    EXPECT_EQ(decode("bcher-kv!", 256, points, flags), punycode_bad_input);
    EXPECT_EQ(decode("b\xfc" "cher-kva", 256, points, flags), punycode_bad_input);
    EXPECT_EQ(decode("bcher-z", 256, points, flags), punycode_bad_input);
    // Output room for the decoder, before and after the delimiter.
    EXPECT_EQ(decode("bcher-kva", 6, points, flags), punycode_success);
    EXPECT_EQ(decode("bcher-kva", 5, points, flags), punycode_big_output);
    EXPECT_EQ(decode("bcher-kva", 4, points, flags), punycode_big_output);
    EXPECT_EQ(decode(std::string(300, 'a'), 256, points, flags), punycode_big_output);
    // A number too big for the limit.
    EXPECT_EQ(decode("99999999", 256, points, flags), punycode_overflow);
}

TEST(PunycodeTest, DigitsAndBasicTable) {
    EXPECT_EQ(punycode_decode_digit('0'), 26u);
    EXPECT_EQ(punycode_decode_digit('9'), 35u);
    EXPECT_EQ(punycode_decode_digit('A'), 0u);
    EXPECT_EQ(punycode_decode_digit('z'), 25u);
    EXPECT_EQ(punycode_decode_digit('-'), 36u);
    EXPECT_EQ(punycode_decode_digit(0xfc), 36u);
    EXPECT_EQ(punycode_encode_digit(0, false), 'a');
    EXPECT_EQ(punycode_encode_digit(25, true), 'Z');
    EXPECT_EQ(punycode_encode_digit(26, true), '0');
    EXPECT_EQ(punycode_encode_basic('q', true), 'Q');
    EXPECT_EQ(punycode_encode_basic('Q', false), 'q');
    EXPECT_EQ(punycode_encode_basic('-', true), '-');

    const str& table = punycode_basic_table();
    ASSERT_EQ(table.length(), 128);
    EXPECT_EQ(table[0], '\n');
    EXPECT_EQ(table[31], '\n');
    EXPECT_EQ(table[32], ' ');
    EXPECT_EQ(table['a'], 'a');
    EXPECT_EQ(table[126], '~');
    EXPECT_EQ(table[127], '\n');
}

TEST(IdnTest, CodePointLists) {
    EXPECT_EQ(text(bytes_to_code_list(str("A\xfc-"))), "u+0041 u+00fc u+002d ");
    EXPECT_TRUE(bytes_to_code_list(str()).is_empty());
    EXPECT_EQ(text(code_list_to_bytes(str("u+0041 U+00FC  u+002d "))), "A\xfc-");
    // One byte per entry: only the last two hex digits count.
    EXPECT_EQ(text(code_list_to_bytes(str("u+0141 "))), "A");
    EXPECT_TRUE(code_list_has_non_ascii(str("u+0041 u+0080 ")));
    EXPECT_FALSE(code_list_has_non_ascii(str("u+0041 u+007f ")));
    EXPECT_FALSE(code_list_has_non_ascii(str("u+0141 ")));

    EXPECT_EQ(text(add_ace_prefix(str("abc"))), "xn--abc");
    EXPECT_EQ(text(add_ace_prefix(str("XN--abc"))), "XN--abc");
    EXPECT_EQ(text(strip_ace_prefix(str("Xn--abc"))), "abc");
    EXPECT_EQ(text(strip_ace_prefix(str("abc"))), "abc");

    // Malformed entries give no label rather than a guess.
    EXPECT_TRUE(code_list_to_ace(str("u+00fc u+zz ")).is_empty());
    EXPECT_TRUE(code_list_to_ace(str("u+123456789 ")).is_empty());
    EXPECT_EQ(text(code_list_to_ace(str("u+0062 u+00fc u+0063 u+0068 u+0065 u+0072"))), "xn--bcher-kva");
    // Characters outside the printable ASCII range have no place in the
    // basic table.
    EXPECT_TRUE(ace_to_code_list(str("xn--bcher\x01-kva")).is_empty());
    EXPECT_EQ(text(ace_to_code_list(str("xn--bcher-kva trailing"))), "u+0062 u+00FC u+0063 u+0068 u+0065 u+0072 ");
}

// Labels at the limits of the coder's fixed arrays: 254 code points of 0xFC
// encode to exactly 256 characters; one more does not fit, and neither does a
// list of 257 entries. Neither overruns; both give an empty result.
TEST(IdnTest, LabelLimits) {
    const std::string fits(254, '\xfc');
    const str ace = code_list_to_ace(bytes_to_code_list(str(fits.c_str())));
    ASSERT_EQ(ace.length(), 4 + 256);
    EXPECT_EQ(text(code_list_to_bytes(ace_to_code_list(ace))), fits);

    EXPECT_TRUE(code_list_to_ace(bytes_to_code_list(str(std::string(255, '\xfc').c_str()))).is_empty());
    EXPECT_TRUE(code_list_to_ace(bytes_to_code_list(str(std::string(257, '\xfc').c_str()))).is_empty());
    EXPECT_TRUE(code_list_to_ace(bytes_to_code_list(str((std::string(300, 'a') + "\xfc").c_str()))).is_empty());
    EXPECT_TRUE(ace_to_code_list(str(("xn--" + std::string(300, 'a')).c_str())).is_empty());
    EXPECT_TRUE(ace_to_code_list(str(("xn--" + std::string(300, 'a') + "-a").c_str())).is_empty());

    const std::string target = "bob@" + std::string(255, '\xfc') + ".example";
    EXPECT_TRUE(idn_to_ascii(str(target.c_str())).is_empty());
}

TEST(IdnTest, ToAscii) {
    const struct {
        const char* target;
        const char* expected;
    } cases[] = {
        // ASCII hosts pass; scheme, port, parameters and display name go.
        {"sip:alice@pbx.example.com:5070;transport=tcp?Subject=x", "alice@pbx.example.com"},
        {"\"Bob \\\"B\\\"\" <sip:bob@Host.Example>;tag=1", "bob@Host.Example"},
        {"Bob <sips:bob@host>", "bob@host"},
        {"carol@host", "carol@host"},
        {"SIP:dave@host", "dave@host"},
        {"sip:alice:secret@host", "alice:secret@host"},
        // The user part as typed, escapes included.
        {"sip:a%40b@host", "a%40b@host"},
        // Latin-1 and UTF-8 labels, byte by byte.
        {"hans@b\xfc" "cher.de", "hans@xn--bcher-kva.de"},
        {"sip:hans@B\xfc" "cher.de:5060", "hans@xn--bcher-kva.de"},
        {"hans@b\xc3\xbc" "cher.de", "hans@xn--bcher-lka2c.de"},
        // An all non-ASCII label has no delimiter.
        {"x@\xe4\xf6\xfc.de", "x@xn--4ca0bs.de"},
        // Empty labels disappear.
        {"x@.\xe4\xf6\xfc..de.", "x@xn--4ca0bs.de"},
        // No user part, or no host.
        {"pbx.example.com", ""},
        {"sip:b\xfc" "cher.de", ""},
        {"sip:bob@", ""},
        {"bob@...", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text(idn_to_ascii(str(c.target))), c.expected) << c.target;
}

TEST(IdnTest, ToUnicode) {
    EXPECT_EQ(text(idn_to_unicode(str("sip:hans@xn--bcher-kva.de"))), "b\xfc" "cher.de");
    EXPECT_EQ(text(idn_to_unicode(str("x@XN--4ca0bs.example.com"))), "\xe4\xf6\xfc.example.com");
    // A label that cannot be decoded gives no host at all.
    EXPECT_TRUE(idn_to_unicode(str("x@xn--bcher-kv!.de")).is_empty());
    idn_self_test();
}

// Hosts of random labels agree with Python's IDNA codec where its name
// preparation changes nothing: ASCII letters (lowered by both in non-ASCII
// labels), digits, '-' and the Latin-1 small letters.
TEST(IdnTest, RandomHostsAgreeWithPython) {
    std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
    for (int c = 0xe0; c <= 0xff; c++)
        if (c != 0xf7) alphabet += static_cast<char>(c);

    std::mt19937 random(3490);
    std::vector<std::string> hosts;
    for (int k = 0; k < 200; k++) {
        std::string host;
        const int labels = 1 + random() % 3;
        for (int l = 0; l < labels; l++) {
            if (l) host += '.';
            const int n = 1 + random() % 15;
            for (int i = 0; i < n; i++) host += alphabet[random() % alphabet.size()];
        }
        hosts.push_back(host);
    }

    std::string program = "for h in [\n";
    for (const std::string& host : hosts) program += "  '" + python_hex(host) + "',\n";
    program += "]:\n  print(bytes.fromhex(h).decode('latin-1').encode('idna').decode())\n";
    const std::string output = test_support::run_python(program);
    ASSERT_FALSE(output.empty()) << "python3 could not be run";

    std::istringstream lines(output);
    for (const std::string& host : hosts) {
        std::string expected;
        std::getline(lines, expected);
        EXPECT_EQ(text(idn_to_ascii(str(("sip:user@" + host).c_str()))), "user@" + expected) << python_hex(host);
    }
}
