#ifndef WEB_HTML_ENCODE_H
#define WEB_HTML_ENCODE_H

#include "foundation/str.h"

// Text made safe for an HTML page: each line end becomes "<br>" and a
// newline; every byte outside a set of harmless printable ASCII characters
// becomes a decimal character reference.
str html_encode(const str& text);

#endif
