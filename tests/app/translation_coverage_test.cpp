// Every text of every language: present wherever English has a text, within
// the room the display gives it, made only of characters the display can
// show, and with the same printf placeholders as the English text.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/translation.h"
#include "foundation/display_charset.h"
#include "foundation/text_conversion.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

// The display bytes of a UTF-8 text, and whether every character had one.
struct display_form {
    std::string bytes;
    bool complete = false;
};

display_form to_display(const std::string& utf8) {
    const str ucs2 = utf8_to_display(str(utf8.c_str()));
    display_form out;
    out.bytes = text(display_code_map(ucs2, -1));
    out.complete = out.bytes.size() * 2 == static_cast<size_t>(ucs2.length());
    return out;
}

// Cells a text takes on the display: every byte but the inverse-video marks.
int cells(const std::string& display_bytes) {
    return static_cast<int>(std::count_if(display_bytes.begin(), display_bytes.end(),
                                          [](char c) { return c != 14 && c != 15; }));
}

// The rows that are soft-key labels. The three labels stand centred on
// columns 4, 12 and 20, so each has 8 cells before it runs into its
// neighbour.
const std::set<int> softkey_label_rows = {
    78,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  91,  92,  95,  96,  97,  98,  99,  101, 102, 103,
    104, 106, 107, 108, 111, 113, 114, 115, 116, 117, 126, 127, 150, 151, 152, 154, 155, 161, 162, 187, 188,
    189, 190, 191, 192, 194, 196, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212,
    213, 214, 215, 216, 218, 219, 220, 238, 239, 240, 241, 242, 257, 258, 268, 269, 270, 277, 286, 288, 289,
    291, 734};
constexpr int softkey_room = 8;
constexpr int line_room = 24;

bool is_menu_title(int id) { return id >= 173 && id <= 186; }

// Rows that read the same in every language: the input-mode indicators and
// the setting values (lower-case words as the settings hold them) that are
// compared with the text of the phone's language.
bool is_same_in_every_language(int id) {
    return (id >= 82 && id <= 84) || (id >= 608 && id <= 655) || (id >= 659 && id <= 666);
}

// A text has the room of its place; where the fixed English text is longer
// (a label wider than its key, a greeting that runs on to the second line),
// the translations may be as long as the English text.
int room_of(int id, int english_cells) {
    return std::max(softkey_label_rows.count(id) ? softkey_room : line_room, english_cells);
}

std::vector<std::string> placeholders(const std::string& s) {
    static const std::regex placeholder("%[-+ #0]*[0-9]*(\\.[0-9]+)?(l|ll|h)?[diouxXcsfgeEp%]");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator(); ++it) {
        out.push_back(it->str());
    }
    return out;
}

TEST(translation_coverage, room_of_rows) {
    EXPECT_EQ(room_of(88, 6), 8);      // "Cancel" on a soft key
    EXPECT_EQ(room_of(289, 13), 13);   // "Not Available" is longer than its key
    EXPECT_EQ(room_of(153, 19), 24);   // "(No data available)" on a line of its own
    EXPECT_EQ(room_of(145, 31), 31);   // the greeting runs on to the second line
    EXPECT_EQ(cells(std::string("\x0E" "a" "\x0F" "b")), 2);
}

TEST(translation_coverage, placeholders_are_found_in_order) {
    EXPECT_EQ(placeholders("%d new and %s old, 100%%"), (std::vector<std::string>{"%d", "%s", "%%"}));
    EXPECT_EQ(placeholders("%02x %-5s %lu"), (std::vector<std::string>{"%02x", "%-5s", "%lu"}));
    EXPECT_TRUE(placeholders("no placeholder").empty());
}

TEST(translation_coverage, conversion_reports_what_the_display_cannot_show) {
    EXPECT_TRUE(to_display("Gr\xC3\xBC\xC3\x9F" "e").complete);      // ü and ß are in the code page
    EXPECT_FALSE(to_display("\xC3\x9C" "berweisung").complete);    // Ü is not
    EXPECT_FALSE(to_display("z\xC5\xAF" "stat").complete);         // nor is ů
    EXPECT_EQ(to_display("\xC5\x99").bytes, "\xB3");
}

TEST(translation_coverage, every_display_text_in_every_language) {
    for (int id = 1; id < display_text_rows; ++id) {
        const std::string english = text(translate_display(id, 0));
        const display_form english_display = to_display(english);
        ASSERT_TRUE(english_display.complete) << id;
        const int room = room_of(id, cells(english_display.bytes));
        for (int language = 1; language < display_languages; ++language) {
            SCOPED_TRACE("row " + std::to_string(id) + " in " + text(language_name(language)));
            const std::string t = text(translate_display(id, language));
            ASSERT_FALSE(t.empty());
            const display_form d = to_display(t);
            EXPECT_TRUE(d.complete) << t;
            EXPECT_LE(cells(d.bytes), room) << t;
            EXPECT_EQ(placeholders(t), placeholders(english)) << t;
            if (is_same_in_every_language(id)) {
                EXPECT_EQ(t, english);
            }
            if (is_menu_title(id)) {
                EXPECT_EQ(cells(d.bytes), line_room) << t;
                EXPECT_EQ(t.front(), '\x1B') << t;
                EXPECT_EQ(t.back(), '\x1A') << t;
            }
            // Texts that the screens follow with a value keep the English
            // text's blank at the end.
            if (english.back() == ' ') {
                EXPECT_EQ(t.back(), ' ') << t;
            }
        }
    }
}

// Form labels are form-decoded before they are written into a page: a "+"
// would turn into a blank, "&" into a line end, "=" into a colon and "%" would
// start an escape. Only the time zone names, which are written as they are,
// carry a "+" (UTC+01:00).
bool survives_form_decoding(const std::string& key, const std::string& t) {
    const bool time_zone = key.find("_tmz_") != std::string::npos;
    return t.find_first_of(time_zone ? "&=%" : "+&=%") == std::string::npos;
}

TEST(translation_coverage, every_web_text_in_every_language) {
    for (int id = 1; id < web_text_rows; ++id) {
        const std::string key = text(web_text_key(id));
        SCOPED_TRACE(key);
        const std::string english = text(translate_web_id(id, 0));
        ASSERT_FALSE(english.empty());
        EXPECT_TRUE(survives_form_decoding(key, english)) << english;
        for (int language = 1; language < web_languages; ++language) {
            SCOPED_TRACE(text(web_language_name(language)));
            const std::string t = text(translate_web_id(id, language));
            ASSERT_FALSE(t.empty());
            // The pages write texts as 16-bit character references.
            EXPECT_TRUE(is_utf8(str(t.c_str()))) << t;
            EXPECT_EQ(placeholders(t), placeholders(english)) << t;
            EXPECT_TRUE(survives_form_decoding(key, t)) << t;
        }
    }
}

}  // namespace
