// Text conversions (UTF-8, UCS-2, Latin-1, decimal references) and the
// display's code page.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "foundation/debug_log.h"
#include "foundation/display_charset.h"
#include "foundation/text_conversion.h"
#include "tests/support/python.h"

namespace {

// Checks the text conversions on byte strings written out by hand and on random text encoded by
// Python, then the mapping to the display's one-byte codes. Between the two steps a text is UCS-2
// held in a str, two bytes per character with the high byte first: utf8_to_display produces this
// form and display_code_map consumes it. Results are compared in hex, as they hold zero and
// unprintable bytes. Where dropped characters must be reported, a log_capture collects the log
// lines.
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }
// Passes the length along, since UCS-2 text of plain letters has a zero in every other byte.
str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Has to be unsigned: where char is signed, bytes from 0x80 up would be negative and index in
    // front of the digits.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Captures the log lines written while it lives (all levels).
class log_capture {
public:
    // The old level is stored before the body raises it, and the ring is emptied so that lines()
    // returns nothing logged earlier.
    log_capture() : saved(log_level()) {
        set_log_level(8);
        log_buffer_clear();
    }
    ~log_capture() {
        log_buffer_clear();
        set_log_level(saved);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // The first empty entry marks the end; log_buffer_line gives an empty str for an index
        // behind the last line.
        for (int i = 0; !log_buffer_line(i).is_empty(); i++) {
            const std::string line = text(log_buffer_line(i));
            out.push_back(line.substr(line.find(": ") + 2));  // without the stamp
        }
        return out;
    }

private:
    int saved;
};

struct conversion_case {
    std::string in;
    std::string out;
};

TEST(TextConversionTest, Utf8ToUcs2) {
    // Outputs with a zero byte carry an explicit length, since a plain literal would end there.
    // Literals such as "\xC3" "A" are split because the A would otherwise be read as a further hex
    // digit. The lead byte decides how many bytes are consumed: F0 takes A, B and C with it and
    // leaves D, F8 takes four more and leaves 5, FC takes five more and leaves 6.
    const conversion_case cases[] = {
        {"A", std::string("\0A", 2)},
        {"\xC3\xA9", std::string("\0\xE9", 2)},            // é
        {"\xC3\xBC", std::string("\0\xFC", 2)},            // ü
        {"\xC4\x8C", "\x01\x0C"},                          // Č
        {"\xE2\x82\xAC", "\x20\xAC"},                      // euro sign
        {"\xF0\x9F\x98\x80x", std::string("\0x", 2)},      // beyond U+FFFF: dropped
        {"\xC3" "A", ""},                                  // bad continuation: both bytes dropped
        {"\xE2\x82" "A", ""},                              // three bytes consumed, none written
        {"\xC3", ""},                                      // truncated at the end
        {"\xE2\x82", ""},
        {"\xF0" "ABCD", std::string("\0D", 2)},            // four bytes consumed unchecked
        {"\xF8" "12345", std::string("\0" "5", 2)},
        {"\xFC" "123456", std::string("\0" "6", 2)},
        {"\xF0", ""},
        {"\x80\xFE\xFF", std::string("\0\x80\0\xFE\0\xFF", 6)},  // stray bytes kept as their value
        {"\xC0\x80", std::string("\0\0", 2)},             // overlong forms are not checked
        {"", ""},
    };
    for (const conversion_case& c : cases)
        EXPECT_EQ(hex(text(utf8_to_display(make(c.in)))), hex(c.out)) << hex(c.in);
}

TEST(TextConversionTest, Ucs2ToUtf8) {
    // The first five rows sit at the limits of the one-, two- and three-byte forms: 7F and 80, 7FF
    // and 800, and the top value FFFF. A lone last byte counts as the high one, so 01 is read as
    // U+0100 and gives C4 80.
    const conversion_case cases[] = {
        {std::string("\0\x7F", 2), "\x7F"},
        {std::string("\0\x80", 2), "\xC2\x80"},
        {"\x07\xFF", "\xDF\xBF"},
        {std::string("\x08\0", 2), "\xE0\xA0\x80"},
        {"\xFF\xFF", "\xEF\xBF\xBF"},
        {std::string("\xD8\0", 2), "\xED\xA0\x80"},  // surrogates are converted like any value
        {"\x01", "\xC4\x80"},                           // odd last byte: zero low byte
        {std::string("\0", 1), std::string("\0", 1)},
        {"", ""},
    };
    for (const conversion_case& c : cases) EXPECT_EQ(hex(text(ucs2_to_utf8(make(c.in)))), hex(c.out)) << hex(c.in);
    EXPECT_EQ(hex(text(latin1_to_ucs2("a\xE9"))), "006100e9");
    EXPECT_EQ(text(ucs2_to_utf8(latin1_to_ucs2("Caf\xE9"))), "Caf\xC3\xA9");
}

// Random characters of the 16-bit range (surrogates left out) against
// Python's codecs, both ways.
TEST(TextConversionTest, AgreesWithPythonCodecs) {
    // The three ranges match the UTF-8 lengths of one, two and three bytes. Surrogates are
    // replaced by 'A' because Python refuses to encode them as UTF-8, which would end the program
    // early.
    const std::string output = test_support::run_python(
        "import random\n"
        "random.seed(7)\n"
        "for n in range(300):\n"
        "    chars = []\n"
        "    for k in range(random.randint(0, 12)):\n"
        "        r = random.random()\n"
        "        c = random.randint(1, 0x7F) if r < 0.3 else random.randint(0x80, 0x7FF) if r < 0.6 else random.randint(0x800, 0xFFFF)\n"
        "        if 0xD800 <= c <= 0xDFFF: c = 0x41\n"
        "        chars.append(chr(c))\n"
        "    s = ''.join(chars)\n"
        "    print(s.encode('utf-8').hex(), s.encode('utf-16-be').hex())\n");
    ASSERT_FALSE(output.empty()) << "python3 did not run";
    std::istringstream lines(output);
    std::string utf8_hex, ucs2_hex;
    int count = 0;
    const auto unhex = [](const std::string& h) {
        std::string out;
        for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return out;
    };
    std::string line;
    while (std::getline(lines, line)) {
        // A text of no characters prints as a single blank. Searching for the blank gives two
        // empty halves, whereas reading words with >> would skip the line and the count of 300
        // would not be reached.
        const size_t blank = line.find(' ');
        utf8_hex = line.substr(0, blank);
        ucs2_hex = line.substr(blank + 1);
        const str utf8 = make(unhex(utf8_hex));
        EXPECT_EQ(hex(text(utf8_to_display(utf8))), ucs2_hex);
        EXPECT_EQ(hex(text(ucs2_to_utf8(make(unhex(ucs2_hex))))), utf8_hex);
        EXPECT_TRUE(is_utf8(utf8));
        count++;
    }
    EXPECT_EQ(count, 300);
}

TEST(TextConversionTest, NumericReferences) {
    // A reference ends at the first character that is not a digit, and that character stays in the
    // text. 65601 - 65536 = 65 gives "A", while a number of twenty digits comes out as U+FFFF. No
    // digits at all count as 0, which writes one zero byte. In "&&#65" the second '&' is lost as
    // the character after the first, so "#65" stays as text.
    const conversion_case cases[] = {
        {"&#233b", "\xC3\xA9" "b"},
        {"&#233;", "\xC3\xA9;"},  // the ';' is ordinary text
        {"&#65601", "A"},         // modulo 65536
        {"&#99999999999999999999", "\xEF\xBF\xBF"},
        {"&#8364 &#65", "\xE2\x82\xAC A"},
        {"&#", std::string("\0", 1)},
        {"&#x41", std::string("\0", 1) + "x41"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a&b", "a"},  // '&' and the character after it are dropped
        {"a&", "a"},
        {"&&#65", "#65"},
        {"", ""},
    };
    for (const conversion_case& c : cases)
        EXPECT_EQ(hex(text(numeric_refs_to_utf8(make(c.in)))), hex(c.out)) << c.in;
}

TEST(TextConversionTest, NumericReferencesLogBadSequencesOnce) {
    log_capture log;
    // "&y" and "&z" are both dropped, yet the call logs a single line, which quotes the whole
    // input.
    EXPECT_EQ(text(numeric_refs_to_utf8("x&y&z&#66")), "xB");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Could not read input sequence x&y&z&#66\n"});
}

TEST(TextConversionTest, Classification) {
    // The two answers are not opposites: bare continuation bytes pass is_ascii but fail is_utf8,
    // and a four-byte sequence fails both. A true result from is_ascii therefore does not prove
    // that all bytes are below 0x80.
    const struct {
        std::string in;
        bool ascii;
        bool utf8;
    } cases[] = {
        {"", true, true},
        {"plain", true, true},
        {"\x80\xBF", true, false},                  // continuation bytes only
        {"\xC3\xA9", false, true},
        {"\xE2\x82\xAC", false, true},
        {"\xF0\x9F\x98\x80", false, false},          // four-byte sequence
        {"\xC3", false, false},                      // ends inside a sequence
        {"\xE2\x82", false, false},
        {"\xC3" "A", false, false},
        {"\xFF", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ascii(make(c.in)), c.ascii) << hex(c.in);
        EXPECT_EQ(is_utf8(make(c.in)), c.utf8) << hex(c.in);
    }
}

// ---- display code page ------------------------------------------------------------

TEST(DisplayCharsetTest, MapsTheCodePage) {
    const struct {
        const char* utf8;
        unsigned char byte;
    } letters[] = {
        {"\xC3\x81", 0xC1}, {"\xC3\x84", 0x8E}, {"\xC3\x85", 0x8F}, {"\xC3\x8D", 0xCD}, {"\xC3\x96", 0x99},
        {"\xC3\x98", 0xE8}, {"\xC3\x9A", 0xD9}, {"\xC3\x9F", 0xE1}, {"\xC3\xA0", 0xF1}, {"\xC3\xA1", 0xB7},
        {"\xC3\xA2", 0x83}, {"\xC3\xA3", 0xE3}, {"\xC3\xA4", 0x84}, {"\xC3\xA5", 0x86}, {"\xC3\xA6", 0x91},
        {"\xC3\xA7", 0x87}, {"\xC3\xA8", 0x8A}, {"\xC3\xA9", 0x82}, {"\xC3\xAA", 0x88}, {"\xC3\xAB", 0x89},
        {"\xC3\xAD", 0xA1}, {"\xC3\xAE", 0xC0}, {"\xC3\xB1", 0xA4}, {"\xC3\xB3", 0xA2}, {"\xC3\xB4", 0x93},
        {"\xC3\xB5", 0xF4}, {"\xC3\xB6", 0x94}, {"\xC3\xB8", 0xED}, {"\xC3\xBA", 0xA3}, {"\xC3\xBC", 0x81},
        {"\xC3\xBD", 0xFD}, {"\xC3\xBF", 0xFF}, {"\xC4\x85", 0xBB}, {"\xC4\x87", 0xB8}, {"\xC4\x8C", 0xC4},
        {"\xC4\x8D", 0xB0}, {"\xC4\x99", 0xBD}, {"\xC4\x9B", 0xB1}, {"\xC5\x82", 0xBA}, {"\xC5\x84", 0xF3},
        {"\xC5\x99", 0xB3}, {"\xC5\x9B", 0xB9}, {"\xC5\xA1", 0xB4}, {"\xC5\xBC", 0xBC}, {"\xC5\xBE", 0xB5},
        {"\x05", 0x05},     {"\x0E", 0x0E},     {"\x0F", 0x0F},     {"\x1A", 0x1A},     {"\x1B", 0x1B},
        {" ", 0x20},        {"A", 0x41},        {"~", 0x7E},
    };
    for (const auto& l : letters) {
        // The -1 stands for "no line number" and sends reports of unmapped characters to the log.
        const str mapped = display_code_map(utf8_to_display(l.utf8), -1);
        // Stops here if the character was dropped, before mapped[0] is read from an empty text.
        ASSERT_EQ(mapped.length(), 1) << hex(l.utf8);
        EXPECT_EQ(static_cast<unsigned char>(mapped[0]), l.byte) << hex(l.utf8);
    }

    // Printable ASCII and the 50 further characters; nothing else.
    int mapped = 0;
    // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from FFFF to 0 and the
    // loop would not end.
    for (unsigned c = 0; c <= 0xFFFF; c++) {
        unsigned char byte;
        if (display_code_of(c, byte)) mapped++;
    }
    // 95 is the range 0x20 to 0x7E. The 50 are the 45 letters and 5 control codes of the table
    // above, so a character added to the code page needs a new entry there and a new count here.
    EXPECT_EQ(mapped, 95 + 50);
}

TEST(DisplayCharsetTest, DropsAndLogsWhatTheDisplayCannotShow) {
    log_capture log;
    // Capitals outside the code page, the euro sign, TAB, DEL, and a 4-byte
    // character (already dropped by the UTF-8 step).
    const str line = display_code_map(
        utf8_to_display("a\xC3\x9C" "b\xE2\x82\xAC" "c\td\x7F" "e\xF0\x9F\x98\x80" "f"), -1);
    // Dropped characters leave no gap or substitute. Four of the five are logged by their high and
    // low byte, as in 00 dc; the four-byte one was gone before display_code_map ran, so it gets no
    // line.
    EXPECT_EQ(text(line), "abcdef");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Code 00 dc not mapped\n", "Code 20 ac not mapped\n",
                                                     "Code 00 09 not mapped\n", "Code 00 7f not mapped\n"}));
}

TEST(DisplayCharsetTest, ReportsOnStandardOutputWithALineNumber) {
    log_capture log;
    testing::internal::CaptureStdout();
    // The input is already UCS-2: U+0009, 'x' and U+20AC. With a line number of 3 the reports go
    // to standard output and name that line, and the log stays empty.
    const str mapped = display_code_map(make(std::string("\0\x09\0x\x20\xAC", 6)), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Code 00 09 (line 3) not mapped\nCode 20 ac (line 3) not mapped\n");
    EXPECT_EQ(text(mapped), "x");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(text(display_code_map("\x01", -1)), "");  // odd byte: U+0100, not in the code page
}

}  // namespace
