// The template commands that render whole lists and status texts: the call
// lists, the phone book as HTML rows and as CSV, the trusted certificates,
// the preview of a phone-book upload and the diagnostic pages; and the SIP
// stack's view of each identity's registration (sip_registration N). Every text
// that comes from outside the page (a remote party, a phone-book field, a
// certificate name, a log line, an uploaded cell) is escaped for HTML.
#ifndef WEB_SSI_LISTS_H
#define WEB_SSI_LISTS_H

#include "foundation/list.h"
#include "foundation/str.h"

class webserver;

// When `word` is one of the list commands: its text in `out` and true.
bool ssi_list_command(webserver& server, const str& word, const str& text, str& out);

// One table row, a cell per text (escaped), bold when asked.
str table_row(const list_str& texts, bool bold);

// The preview of an uploaded phone book: the first row as a header, a
// column-assignment choice per column, then every row.
str address_preview(webserver& server, const generic_list<list_str>& rows);

// Text for a <pre> block: "&", "<", ">" and the quotes as references, line
// ends and tabs kept, other control bytes dropped.
str pre_encode(const str& text);

#endif
