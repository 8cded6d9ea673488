// Escaping of text for XML documents and the way back: element text and
// attribute values are written with named entities for the five markup
// characters and decimal character references for control and 8-bit bytes,
// so that any byte string survives a trip through our writer and reader.
#ifndef FOUNDATION_XML_ESCAPE_H
#define FOUNDATION_XML_ESCAPE_H

#include "foundation/str.h"

// The text with ' " & < > written as named entities and the bytes 0-31 and
// 127-255 as "&#<decimal>;". CR, LF and TAB stay as they are unless
// `escape_line_ends` is set (attribute values).
str xml_escape(const str& text, bool escape_line_ends);

// The text with its references replaced: the named entities apos, quot, amp,
// lt, gt (and aquot, a double quote), compared without regard to case, and
// decimal references "&#n;", which give one byte (n modulo 256). A reference
// is the text from the '&' up to the next ';' (or the end of the text);
// unknown names stay as written.
str xml_unescape(const str& text);

// A double quote, the text escaped with line ends, a double quote.
str xml_quote(const str& text);

// For a text that begins with a double quote or an apostrophe: the text
// without its first and last character, unescaped. Any other text comes back
// as it is (not unescaped).
str xml_unquote(const str& text);

#endif
