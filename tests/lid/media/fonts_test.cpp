// The display's fonts: every character of the display's code page has a
// glyph of its own, and the generator refuses a malformed glyph file.
#include "lid/media/fonts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "foundation/display_charset.h"
#include "support/python.h"

namespace {

unsigned long long shape(const unsigned char (&glyph)[glyph_columns]) {
    unsigned long long bits = 0;
    for (int c = 0; c < glyph_columns; c++) bits |= static_cast<unsigned long long>(glyph[c]) << (8 * c);
    return bits;
}

TEST(display_fonts, every_printing_character_of_the_code_page_has_a_glyph_of_its_own) {
    std::map<unsigned long long, unsigned> owners;
    int characters = 0;
    for (unsigned c = 0x21; c < 0x180; c++) {
        unsigned char code = 0;
        if (c == 0x7F || !display_code_of(c, code)) continue;
        characters++;
        const unsigned long long bits = shape(char_code[code]);
        EXPECT_NE(bits, 0u) << "U+" << std::hex << c << " has no glyph";
        const auto [it, fresh] = owners.emplace(bits, c);
        EXPECT_TRUE(fresh) << "U+" << std::hex << c << " looks like U+" << it->second;
    }
    EXPECT_EQ(characters, 94 + 45);
    EXPECT_EQ(shape(char_code[' ']), 0u);
}

// 0xFF is the solid block that the DHCP progress bar and the display test
// patterns print, in both fonts; 0x01 to 0x04 are symbols of the code page,
// each of its own, not blanks.
TEST(display_fonts, the_block_and_the_low_symbols) {
    for (const auto* font : {char_code, text_font}) {
        for (int c = 0; c < glyph_columns; c++) EXPECT_EQ(font[0xFF][c], 0xFF) << "column " << c;
        std::map<unsigned long long, int> owners;
        for (int code = 0x01; code <= 0x04; code++) {
            const unsigned long long bits = shape(font[code]);
            EXPECT_NE(bits, 0u) << "code " << code << " is blank";
            EXPECT_TRUE(owners.emplace(bits, code).second) << "code " << code << " repeats another";
        }
        EXPECT_EQ(shape(font[0x00]), 0u);
    }
}

// Runs the generator on a font file; its error output, empty on success.
std::string generate(const std::string& font) {
    const std::string script = std::string(PHONE_SOURCE_DIR) + "/lid/media/fonts/generate_fonts.py";
    char dir[] = "/tmp/fonts-test-XXXXXX";
    if (!mkdtemp(dir)) return "no directory";
    const std::string input = std::string(dir) + "/font.txt";
    std::ofstream(input) << font;
    const std::string command =
        "python3 " + script + " " + input + " " + dir + "/out.cpp 2>&1; rm -rf " + dir;
    const std::string output = test_support::command_output(command);
    return output.substr(output.find(':') == std::string::npos ? 0 : output.find(':'));
}

TEST(display_fonts, the_generator_refuses_malformed_glyph_files) {
    const std::string a = "glyph 41 A\n.###.\n#...#\n#...#\n#...#\n#####\n#...#\n#...#\n.....\n";
    struct font_case {
        std::string font;
        std::string error;  // from the first colon on; empty: accepted
    };
    const font_case cases[] = {
        {"[char_code]\nblank 00-40\n" + a + "blank 42-FF\n", ""},
        {"[char_code]\nblank 00-FF\n[text_font]\n" + a, ""},
        {"[char_code]\nblank 00-40\n" + a.substr(0, a.size() - 6) + "blank 42-FF\n", ":3: glyph 41 has 7 rows, not 8\n"},
        {"[char_code]\nblank 00-41\n" + a + "blank 42-FF\n", ":3: code 41 is given twice\n"},
        {"[char_code]\nblank 00-40\nblank 42-FF\n", ": char_code lacks the codes 41\n"},
        {"[char_code]\nblank 00-FF\n.#x#.\n", ":3: neither a glyph, a row of 5 dots, a blank range nor a section\n"},
        {"glyph 41 A\n", ":1: a glyph before [char_code]\n"},
        {"[char_code]\nblank 00-FF\n[text_font]\nblank 41-41\n", ": text_font glyph 41 equals char_code's\n"},
    };
    for (const font_case& c : cases) {
        SCOPED_TRACE(c.font);
        const std::string error = generate(c.font);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
