// The display and web text tables and their lookups: sizes, the rows whose
// texts are fixed, control bytes inside texts, keys in any letter case, the
// search for a language by name, and the empty text for whatever is absent.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "app/translation.h"

namespace {

// Makes a str comparable and printable for the checks. An empty str is caught before data() is
// read, and the copy goes by length, so control bytes inside a text are kept.
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

// std::tolower is undefined for negative values, so each char passes through unsigned char first;
// where char is signed, a byte such as 0xC3 would otherwise arrive negative.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The position is the display language number, so the order matters: Deutsch stands at 2, the
// column read by translate_display(1, 2).
const char* const display_language_names[] = {"English", "English(UK)", "Deutsch",    "Francais", "Espanol",
                                              "Italiano", "Cestina",    "Nederlands", "Polski",   "Portugues",
                                              "Slovencina", "Suomi",    "Svenska",    "Dansk"};
// The web table numbers its languages separately: Deutsch is 1 here but 2 on the display, and
// Suomi follows Svenska instead of preceding it. A number from one table must not be used with the
// other.
const char* const web_language_names[] = {"English",    "Deutsch",   "Francais", "Espanol", "Italiano",
                                          "Nederlands", "Portugues", "Svenska",  "Suomi",   "Dansk"};

// The row counts include row 0, which holds no text, so the last usable ids are 741 for the
// display and 575 for the web.
TEST(translation, sizes) {
    EXPECT_EQ(display_text_rows, 742);
    EXPECT_EQ(display_languages, 14);
    EXPECT_EQ(web_text_rows, 576);
    EXPECT_EQ(web_languages, 10);
}

TEST(translation, language_names) {
    // The bound comes from the table, not from the array of names: a language added there needs
    // its name above, or this loop reads past the end.
    for (int i = 0; i < display_languages; ++i) EXPECT_EQ(text(language_name(i)), display_language_names[i]);
    for (int i = 0; i < web_languages; ++i) EXPECT_EQ(text(web_language_name(i)), web_language_names[i]);
    // Row 1 of both tables holds each language's own name, so a language can be named through the
    // ordinary text lookup too.
    EXPECT_EQ(text(translate_display(1, 2)), "Deutsch");
    EXPECT_EQ(text(translate_web("web_language_name", 9)), "Dansk");
}

TEST(translation, english_display_texts) {
    // Some literals are split because a hex escape takes in every hex digit after it: "\x1A" "a"
    // is two bytes, while "\x1Aa" would be read as one escape.
    struct {
        int id;
        std::string value;
    } const cases[] = {
        {1, "English"},
        {2, "China"},
        {46, "Yugoslawia"},
        {78, "PhoneBk"},
        {82, "1\x1A" "a"},
        {83, "a\x1A" "A"},
        {84, "A\x1A" "1"},
        {86, "C<-"},
        {110, "Missed: "},
        {153, "(No data available)"},
        {173, "\x1B    Call Forwarding   \x1A"},
        {184, "\x1B       SW Update      \x1A"},
        {186, "\x1B      Information     \x1A"},
        {248, "Number: "},
        {264, "<New Item>"},
        {562, "user=phone"},
        {601, "Waiting: "},
        {655, "never_update"},
        {725, "HTTP & HTTPS"},
        {735, "Visual Only"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(translate_display(c.id, 0)), c.value) << c.id;

    // The menu titles are framed by the two mark characters.
    for (int id = 173; id <= 186; ++id) {
        const std::string title = text(translate_display(id, 0));
        // 24 bytes are the two marks plus 22 for the padded title. ASSERT ends the test here, so
        // front() and back() are not called on an empty string.
        ASSERT_EQ(title.size(), 24u) << id;
        EXPECT_EQ(title.front(), '\x1B') << id;
        EXPECT_EQ(title.back(), '\x1A') << id;
    }
    for (int id = 1; id < display_text_rows; ++id) EXPECT_FALSE(translate_display(id, 0).is_empty()) << id;
}

// The update policies are compared with the display text in the phone's
// language, so they read the same in every language.
TEST(translation, update_policy_texts_in_every_language) {
    for (int id = 645; id <= 655; ++id) {
        const std::string english = text(translate_display(id, 0));
        for (int language = 1; language < display_languages; ++language) {
            EXPECT_EQ(text(translate_display(id, language)), english) << id << " " << language;
        }
    }
    // The loop compares the languages only with English; this pins the actual word for one row.
    EXPECT_EQ(text(translate_display(645, 0)), "auto_update");
}

TEST(translation, web_texts_by_id_and_key) {
    struct {
        int id;
        const char* key;
        std::string english;
        std::string german;
    } const cases[] = {
        {3, "index_dialnumber", "Dial a Number:", "W\xC3\xA4hlbox"},
        {4, "index_dialnumberbutton", "Dial", "W\xC3\xA4hlen"},
        {5, "index_hangupbutton", "Hangup", "Auflegen"},
        {17, "leftnav_home", "Home", "Startseite"},
        {200, "trace_reloadbutton", "Reload", "Neu Laden"},
        {575, "adr_prev_del_before", "Delete whole addressbook before", "Vorher ganzes Adressbuch l\xC3\xB6schen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(text(web_text_key(c.id)), c.key);
        EXPECT_EQ(text(translate_web_id(c.id, 0)), c.english);
        EXPECT_EQ(text(translate_web_id(c.id, 1)), c.german);
        EXPECT_EQ(text(translate_web(c.key, 0)), c.english);
        // Language 1 is German in the web table. The upper-case key has to reach the same row as
        // the key in its stored spelling.
        str upper = str(c.key).to_upper();
        EXPECT_EQ(text(translate_web(upper, 1)), c.german);
    }
    // Written out in capitals, so the check does not depend on to_upper() having changed anything.
    EXPECT_EQ(text(translate_web("INDEX_DIALNUMBER", 0)), "Dial a Number:");
    EXPECT_EQ(text(web_text_key(1)), "web_language_name");
    EXPECT_EQ(text(web_text_key(322)), "advanced_tmz_USAm10");
}

TEST(translation, web_keys_are_unique_in_any_case) {
    std::set<std::string> keys;
    EXPECT_TRUE(web_text_key(0).is_empty());
    for (int id = 1; id < web_text_rows; ++id) {
        const std::string key = text(web_text_key(id));
        EXPECT_FALSE(key.empty()) << id;
        // Keys are compared in lower case because the lookup ignores case: two keys differing only
        // in case would compete for one lookup. insert() reports false in second for a repeat.
        EXPECT_TRUE(keys.insert(lower(key)).second) << key;
    }
}

TEST(translation, absent_texts_are_empty) {
    for (int language = 0; language < display_languages; ++language) {
        EXPECT_TRUE(translate_display(0, language).is_empty());
    }
    for (int language = 0; language < web_languages; ++language) {
        EXPECT_TRUE(translate_web_id(0, language).is_empty());
        // A row without a key has the empty key: it is row 0, without texts.
        EXPECT_TRUE(translate_web("", language).is_empty());
    }
    EXPECT_TRUE(translate_web("no_such_key", 0).is_empty());
    // A key has to match whole: neither the beginning of "index_dialnumber" nor that key with a
    // blank after it finds the row.
    EXPECT_TRUE(translate_web("index_dial", 0).is_empty());
    EXPECT_TRUE(translate_web("index_dialnumber ", 0).is_empty());

    // Rows and languages outside the tables.
    EXPECT_TRUE(translate_display(display_text_rows, 0).is_empty());
    // Ids and languages are checked at both ends: -1 lies below the table, and a count is the
    // first number past it, as language 14 is for the display.
    EXPECT_TRUE(translate_display(-1, 0).is_empty());
    EXPECT_TRUE(translate_display(153, display_languages).is_empty());
    EXPECT_TRUE(translate_display(153, -1).is_empty());
    EXPECT_TRUE(translate_web_id(web_text_rows, 0).is_empty());
    EXPECT_TRUE(translate_web_id(3, web_languages).is_empty());
    EXPECT_TRUE(translate_web("index_dialnumber", -1).is_empty());
    EXPECT_TRUE(web_text_key(web_text_rows).is_empty());
}

// An unknown name gives 0, the number of English, so the result alone does not tell "English" from
// "not found". Polski is 8 on the display but 0 on the web, which lacks it, and "Deutsch " fails
// because the blank is not trimmed.
TEST(translation, language_search_by_name) {
    struct {
        const char* name;
        int display;
        int web;
    } const cases[] = {
        {"English", 0, 0},     {"english(uk)", 1, 0}, {"DEUTSCH", 2, 1}, {"Francais", 3, 2},
        {"Polski", 8, 0},      {"Nederlands", 7, 5},  {"suomi", 11, 8},  {"Dansk", 13, 9},
        {"Klingon", 0, 0},     {"", 0, 0},            {"Deutsch ", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_display_language(c.name), c.display) << c.name;
        EXPECT_EQ(find_web_language(c.name), c.web) << c.name;
    }
    EXPECT_TRUE(is_default_language(0));
    // Number 1 is English(UK) on the display and Deutsch on the web; neither counts as the
    // default.
    EXPECT_FALSE(is_default_language(1));
}

}  // namespace
