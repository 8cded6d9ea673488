#ifndef WEB_PAGE_TEXTS_H
#define WEB_PAGE_TEXTS_H

#include "foundation/str.h"

// The English text of a page key that the web text table lacks; empty for
// any other key. Keys are compared without regard to case.
str page_text(const str& key);

#endif
