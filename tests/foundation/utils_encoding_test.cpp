// Hexadecimal, big-endian integer and Base64 conversion, checked on fixed
// cases and against Python's binascii and base64 on random inputs.
#include "foundation/utils.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python.h"

namespace {

// Copies by length, so NUL bytes inside a result, as int2bin produces them, reach the comparison.
// An empty str is answered without asking for its data.
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

// The size is passed on, so "4a\0zz" arrives as five bytes. A bare literal would be cut at its
// first NUL on the way into std::string, which is why such cases spell out their length.
str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

// getline drops the line feed and adds no empty element after the last one, so the result has as
// many elements as the program printed lines.
std::vector<std::string> lines_of(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Line ends made visible, so that one Base64 text stays on one output line.
std::string dash(const std::string& s) { return s.empty() ? "-" : s; }

// The bar is not in the Base64 alphabet, so it cannot be mistaken for data, and it is what wrap()
// in the Python program joins its lines with.
std::string visible_crlf(std::string s) {
    for (size_t p; (p = s.find("\r\n")) != std::string::npos;) s.replace(p, 2, "|");
    return s;
}

TEST(UtilsEncoding, HexCases) {
    EXPECT_EQ(text(utils::hex2bin(make("4a4B"))), "\x4a\x4b");
    // Digits are taken in pairs; the odd 4 at the end is dropped without spoiling the byte before
    // it.
    EXPECT_EQ(text(utils::hex2bin(make("4a4"))), "\x4a");
    EXPECT_EQ(text(utils::hex2bin(make("4g"))), "");
    // One byte that is not a hex digit voids the whole result: the good pair 4a in front of the
    // blank is not returned either.
    EXPECT_EQ(text(utils::hex2bin(make("4a 4b"))), "");
    // A NUL ends the text. If the zz behind it were read, the result would be empty, as for 4g.
    EXPECT_EQ(text(utils::hex2bin(make(std::string("4a\0zz", 5)))), "\x4a");
    EXPECT_EQ(text(utils::hex2bin(make(std::string("4a4\0zz", 6)))), "\x4a");
    EXPECT_EQ(text(utils::hex2bin(make(""))), "");

    EXPECT_EQ(text(utils::bin2hex(make("\x0a\xff"), false)), "0aff");
    EXPECT_EQ(text(utils::bin2hex(make("\x0a\xff"), true)), "0AFF");

    EXPECT_EQ(utils::hex2int(make("ff")), 255u);
    EXPECT_EQ(utils::hex2int(make("DEADbeef")), 0xdeadbeefu);
    EXPECT_EQ(utils::hex2int(make("123456789")), 0x23456789u);  // wraps at 32 bits
    EXPECT_EQ(utils::hex2int(make("")), 0u);
    // Zero also stands for unreadable text: 12x gives 0, not 0x12, so a caller cannot tell it from
    // a real zero.
    EXPECT_EQ(utils::hex2int(make("12x")), 0u);

    EXPECT_EQ(utils::hex2char(make("41")), 'A');
    // Only the first two digits count, ff here and not the trailing 00. The comparison with 0xff
    // also needs a result that is not sign-extended to -1.
    EXPECT_EQ(utils::hex2char(make("ff00")), 0xff);
    EXPECT_EQ(utils::hex2char(make("")), 0);
    EXPECT_EQ(utils::hex2char(make("4x")), 0);

    // Width 0 means as many digits as the value needs. A smaller width keeps the low digits
    // (0x1234 at 2 gives 34), a larger one pads with zeros, but a 32-bit value stops at 8 digits
    // even when 12 are asked for.
    struct row {
        uint32_t value;
        int width;
        const char* expected;
    } rows[] = {
        {255, 0, "FF"}, {255, 4, "00FF"}, {255, 1, "F"},        {0, 0, "0"},
        {0x1234, 2, "34"}, {0xffffffff, 0, "FFFFFFFF"}, {1, 8, "00000001"}, {1, 12, "00000001"},
    };
    for (const row& r : rows) EXPECT_EQ(text(utils::int2hex(r.value, r.width)), r.expected) << r.value << " " << r.width;
    EXPECT_EQ(text(utils::int2hex(uint64_t{0x123456789abcdefULL}, 16)), "0123456789ABCDEF");
    EXPECT_EQ(text(utils::int2hex(uint64_t{0x123456789abcdefULL}, 0)), "123456789ABCDEF");
    // The argument type sets the cap: a uint64_t stops at 16 digits where a uint32_t stops at 8.
    EXPECT_EQ(text(utils::int2hex(uint64_t{5}, 20)), "0000000000000005");

    // The width counts hex digits, not bytes: 16 gives 8 bytes, and 8 gives the low 4. An odd 5
    // gives 2 bytes, and 20 gives 10, so the padding can go beyond the 8 bytes of the value.
    EXPECT_EQ(text(utils::int2bin(1, 16)), std::string("\0\0\0\0\0\0\0\x01", 8));
    EXPECT_EQ(text(utils::int2bin(0x0102030405060708ULL, 8)), "\x05\x06\x07\x08");
    EXPECT_EQ(text(utils::int2bin(0x0102, 5)), "\x01\x02");
    EXPECT_EQ(text(utils::int2bin(0x01, 20)), std::string(9, '\0') + "\x01");
    // Unlike in int2hex, width 0 does not mean "as needed" here; it gives nothing, as a negative
    // width does.
    EXPECT_EQ(text(utils::int2bin(7, 0)), "");
    EXPECT_EQ(text(utils::int2bin(7, -4)), "");
}

TEST(UtilsEncoding, Base64Cases) {
    EXPECT_EQ(text(utils::base64_encode(make("abc"))), "YWJj");
    EXPECT_EQ(text(utils::base64_encode(make("ab"))), "YWI=");
    EXPECT_EQ(text(utils::base64_encode(make("a"))), "YQ==");
    EXPECT_EQ(text(utils::base64_encode(make(""))), "");
    // 54 bytes make 18 groups of 3, so 72 characters: exactly one full line, and no line end is
    // added after it.
    const std::string one_line = text(utils::base64_encode(make(std::string(54, 'x'))));
    EXPECT_EQ(one_line.size(), 72u);
    EXPECT_EQ(one_line.find('\r'), std::string::npos);
    const std::string two_lines = text(utils::base64_encode(make(std::string(55, 'x'))));
    EXPECT_EQ(two_lines.substr(72, 2), "\r\n");
    // The 55th byte needs a group of its own: 72 characters, CR LF, then 4 more, with no line end
    // after the last line.
    EXPECT_EQ(two_lines.size(), 72u + 2u + 4u);

    EXPECT_EQ(text(utils::base64_decode(make("YW\r\nJj"))), "abc");
    EXPECT_EQ(text(utils::base64_decode(make("YQ=="))), "a");
    // The first '=' ends the data; junk consists of valid Base64 letters and would add bytes if it
    // were read.
    EXPECT_EQ(text(utils::base64_decode(make("YQ=junk"))), "a");
    // A single character carries 6 bits, too few for a byte.
    EXPECT_EQ(text(utils::base64_decode(make("Y"))), "");
    EXPECT_EQ(text(utils::base64_decode(make("!!"))), "");
}

// Random byte strings (lengths around the line breaks included) encoded by
// us and by Python; our decoder must read Python's text back even with line
// ends, blanks and junk strewn in, as binascii does.
TEST(UtilsEncoding, AgreesWithPython) {
    // A fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(1106);
    std::vector<std::string> inputs;
    // 54, 108 and 162 bytes fill one, two and three lines of 72 characters exactly; their
    // neighbours fall just before or after a break.
    for (int n : {0, 1, 2, 3, 53, 54, 55, 56, 107, 108, 109, 110, 162, 163, 500}) {
        std::string s;
        for (int i = 0; i < n; i++) s += static_cast<char>(rng() & 0xff);
        inputs.push_back(s);
    }
    for (int k = 0; k < 60; k++) {
        std::string s(rng() % 300, '\0');
        for (char& c : s) c = static_cast<char>(rng() & 0xff);
        inputs.push_back(s);
    }
    // No character here belongs to the standard Base64 alphabet, and '=' is left out because it
    // would end the data early.
    const char junk[] = " \r\n\t!*-_.";
    std::vector<std::string> junked;
    std::vector<std::string> hex_texts;
    std::vector<std::pair<uint32_t, int>> ints;
    std::string program =
        "import base64, binascii\n"
        "def nonempty(s):\n"
        "    return s or '-'\n"
        "def wrap(s):\n"
        "    return '|'.join(s[i:i + 72] for i in range(0, len(s), 72))\n"
        "inputs = [\n";
    for (const std::string& s : inputs) {
        // The bytes travel as hex digits, so none of them needs escaping inside the Python source.
        program += "    bytes.fromhex('" + text(utils::bin2hex(make(s), false)) + "'),\n";
        // Python's encoding with junk strewn into it.
        std::string b64 = text(utils::base64_encode(make(s)));
        std::string mixed;
        for (char c : b64) {
            // The -1 leaves out the NUL that ends the array.
            if (rng() % 4 == 0) mixed += junk[rng() % (sizeof junk - 1)];
            mixed += c;
        }
        junked.push_back(mixed);
        std::string hex;
        // One to twelve digits: more than 8 exercise the wrap at 32 bits, and at least one is
        // needed because Python's int() raises an error on an empty text. The 22 characters are
        // the ten digits and both cases of a to f.
        for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; i++) hex += "0123456789abcdefABCDEF"[rng() % 22];
        hex_texts.push_back(hex);
        // The random shift brings up short values as well as full 32-bit ones. Widths stay within
        // 0 to 8, which the eight zeros padded on in Python can cover.
        ints.emplace_back(static_cast<uint32_t>(rng() >> (rng() % 32)), static_cast<int>(rng() % 9));
    }
    program += "]\njunked = [\n";
    for (const std::string& s : junked) program += "    '" + text(utils::bin2hex(make(s), false)) + "',\n";
    program += "]\nhexes = [\n";
    for (const std::string& s : hex_texts) program += "    '" + s + "',\n";
    program += "]\nints = [\n";
    for (const auto& i : ints) program += "    (" + std::to_string(i.first) + ", " + std::to_string(i.second) + "),\n";
    // zip walks the four lists in step and prints one line of six fields per input. Width 0 has to
    // skip the slice, since [-0:] would return the whole padded text.
    program +=
        "]\n"
        "for data, j, h, (v, w) in zip(inputs, junked, hexes, ints):\n"
        "    text = bytes.fromhex(j).decode('ascii')\n"
        "    digits = '%X' % v\n"
        "    if w: digits = ('0' * 8 + digits)[-w:]\n"
        "    print(nonempty(binascii.hexlify(data).decode()), nonempty(binascii.hexlify(data).decode().upper()),\n"
        "          nonempty(wrap(base64.b64encode(data).decode())),\n"
        "          nonempty(binascii.hexlify(binascii.a2b_base64(text.encode())).decode()),\n"
        "          int(h, 16) & 0xffffffff, digits)\n";

    const std::vector<std::string> lines = lines_of(test_support::run_python(program));
    // Stops the test here, because the loop below indexes lines by input number.
    ASSERT_EQ(lines.size(), inputs.size()) << "python3 did not run";
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE("input " + std::to_string(i) + " of " + std::to_string(inputs[i].size()) + " bytes");
        // Fields are split at blanks, so an empty one would shift all that follow; hence the '-'
        // for empty and the '|' for line ends.
        std::istringstream fields(lines[i]);
        std::string lower, upper, b64, decoded_hex, hex_value, int_hex;
        fields >> lower >> upper >> b64 >> decoded_hex >> hex_value >> int_hex;
        const str data = make(inputs[i]);
        EXPECT_EQ(dash(text(utils::bin2hex(data, false))), lower);
        EXPECT_EQ(dash(text(utils::bin2hex(data, true))), upper);
        // For an empty input the field holds the placeholder '-', which is not hex text.
        if (!data.is_empty()) {
            EXPECT_EQ(text(utils::hex2bin(make(lower))), inputs[i]);
            EXPECT_EQ(text(utils::hex2bin(make(upper))), inputs[i]);
        }
        EXPECT_EQ(dash(visible_crlf(text(utils::base64_encode(data)))), b64);
        // Python's text, line ends restored, decodes to the input.
        std::string python_text = b64 == "-" ? "" : b64;
        for (size_t p; (p = python_text.find('|')) != std::string::npos;) python_text.replace(p, 1, "\r\n");
        EXPECT_EQ(text(utils::base64_decode(make(python_text))), inputs[i]);
        // The junked text decodes as binascii decodes it.
        EXPECT_EQ(dash(text(utils::bin2hex(utils::base64_decode(make(junked[i])), false))), decoded_hex);
        EXPECT_EQ(std::to_string(utils::hex2int(make(hex_texts[i]))), hex_value);
        EXPECT_EQ(text(utils::int2hex(ints[i].first, ints[i].second)), int_hex);
    }
}

}  // namespace
