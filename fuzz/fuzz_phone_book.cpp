// Uploaded phone books and form bodies from arbitrary bytes: the CSV and
// UTF-16 readers keep to their bounds (rows, fields per row, bytes per
// field), and form decoding never grows its input.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "web/form_text.h"
#include "web/web_upload.h"

namespace {

void check_bounds(const list_rows& rows) {
    check(rows.size() <= upload_limits::rows);
    for (const list_str& row : rows) {
        check(row.size() <= upload_limits::fields);
        for (const str& field : row) check(field.length() <= upload_limits::field_bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const str input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const bool first_line = size > 0 && (data[0] & 1);
    check_bounds(parse_csv_book(input, first_line));
    check_bounds(parse_unicode_book(input, first_line));
    check(form_decode(input).length() <= input.length());
    return 0;
}
