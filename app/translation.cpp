/*
 * Serves the phone's texts from two built-in tables, one for the display and one for the web
 * pages. Lookups check row and column before indexing, and the searches by key or language name
 * scan the same tables. Row 1 holds each language's own name, so naming a language and finding it
 * by name read the same cells.
 */
#include "app/translation.h"

#include "foundation/debug_log.h"

namespace {

bool valid_language(int language, int count) {
    if (language >= 0 && language < count) return true;
    debug_log(2, "No language %d in a table of %d languages\n", language, count);
    return false;
}

}  // namespace

str translate_display(int id, int language) {
    // The row is tested first, so a bad id returns without the log line that a bad language
    // writes.
    if (id < 0 || id >= display_text_rows || !valid_language(language, display_languages)) return str();
    return str(display_texts[id][language]);
}

str language_name(int language) { return translate_display(1, language); }

str translate_web(const str& key, int language) {
    if (!valid_language(language, web_languages)) return str();
    for (int id = 0; id < web_text_rows; ++id) {
        if (key == web_text_keys[id]) return str(web_texts[id][language]);
    }
    return str();
}

str translate_web_id(int id, int language) {
    if (id < 0 || id >= web_text_rows || !valid_language(language, web_languages)) return str();
    return str(web_texts[id][language]);
}

str web_language_name(int language) { return translate_web_id(1, language); }

str web_text_key(int id) {
    if (id < 0 || id >= web_text_rows) return str();
    return str(web_text_keys[id]);
}

int find_display_language(const str& name) {
    // Column 0 is not compared: 0 means both English and no match. An absent name is skipped
    // before the comparison.
    for (int language = display_languages - 1; language > 0; --language) {
        if (display_texts[1][language] && name == display_texts[1][language]) return language;
    }
    return 0;
}

int find_web_language(const str& name) {
    for (int language = web_languages - 1; language > 0; --language) {
        if (web_texts[1][language] && name == web_texts[1][language]) return language;
    }
    return 0;
}

bool is_default_language(int language) { return language == 0; }
