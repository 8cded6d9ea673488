// The texts that the phone shows, in its languages: the display texts of the
// user interface (rows by id, one column per display language) and the texts
// of the web pages (rows by id or by key, one column per web language). Both
// are built-in tables generated from app/tables/*.tsv; texts are UTF-8.
//
// Language numbers are column numbers: 0 is English in both tables. A text
// that the table does not hold, a row id outside the table and a language
// outside the table all give the empty text.
#ifndef APP_TRANSLATION_H
#define APP_TRANSLATION_H

#include "app/tables/translation_tables.h"
#include "foundation/str.h"

// The display text of row `id` in display language `language`.
str translate_display(int id, int language);
// The name of a display language in itself ("English", "Deutsch"): row 1.
str language_name(int language);

// The web text of the first row whose key equals `key` in any letter case;
// the empty key matches row 0, which has no texts.
str translate_web(const str& key, int language);
// The web text of row `id`.
str translate_web_id(int id, int language);
// The name of a web language in itself: row 1.
str web_language_name(int language);
// The key of web text row `id`; empty for row 0.
str web_text_key(int id);

// The display language whose name equals `name` in any letter case, searched
// from the last language down to 1; 0 (English) when none matches.
int find_display_language(const str& name);
// The same for the web languages.
int find_web_language(const str& name);

// True for English, the language of the built-in texts.
bool is_default_language(int language);

#endif
