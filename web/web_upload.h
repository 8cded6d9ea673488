// Uploads of the web pages (multipart/form-data): a phone-book file to
// import, the HTTPS server's certificate and key, certificates to trust.
//
// A phone-book file is parsed into rows of UTF-8 fields that the user
// interface keeps as its import rows until the import action takes them.
// Every part is bounded by its use, and every row and field of a phone
// book by the phone book's size: what is beyond is dropped with a log line.
// A certificate and key that do not parse or do not belong together are
// refused with a message on the page, and the server keeps its pair.
#ifndef WEB_WEB_UPLOAD_H
#define WEB_WEB_UPLOAD_H

#include "foundation/list.h"
#include "foundation/str.h"

using list_rows = generic_list<list_str>;

namespace upload_limits {
constexpr int phone_book_bytes = 256 * 1024;  // a phone-book file
constexpr int certificate_bytes = 16 * 1024;  // a certificate and key, PEM
constexpr int trusted_bytes = 64 * 1024;      // certificates to trust, PEM
constexpr int rows = 1000;                    // rows of a phone-book file
constexpr int fields = 16;                    // fields of a row
constexpr int field_bytes = 256;              // bytes of a field, UTF-8
}  // namespace upload_limits

// CSV phone book (file types "csv" and "csvjis"): comma-separated, fields
// in double quotes may hold commas, line feeds and doubled quotes; a field
// starting "&#" holds character references, any other is Latin-1. With
// `first_line` the first line is a header and gives no row.
list_rows parse_csv_book(const str& file, bool first_line);
// Unicode phone book: UTF-16 little-endian, tab-separated, an optional byte
// order mark.
list_rows parse_unicode_book(const str& file, bool first_line);

// The cutting steps of the two readers: each returns the front of `text`
// (or `line`) and removes it.
str csv_cut_line(str& text);
str csv_cut_field(str& line, char separator);
str utf16_cut_line(str& text);
str utf16_cut_field(str& line);

class webserver;
// Splits a multipart body and uses its parts; `path` becomes the value of
// a redirect_page field when there is one.
void post_multipart(webserver& server, str& path, const str& body, const str& boundary);

#endif
