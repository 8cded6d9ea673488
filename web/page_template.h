#ifndef WEB_PAGE_TEMPLATE_H
#define WEB_PAGE_TEMPLATE_H

#include "foundation/str.h"

class webserver;

// The page that a template gives: command tags ("<?ssi ...?>") replaced by
// what their commands make, language tags ("<?lng key?>") by the web text of
// the key, other tags removed. While `skip` is not 0 the text between tags
// and the language tags give nothing; commands run all the same and may
// change it. An unterminated tag and what follows are kept as they stand.
str expand_template(webserver& server, const str& text, int& skip);

#endif
