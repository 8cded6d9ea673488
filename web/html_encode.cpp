#include "web/html_encode.h"

namespace {

// Printable ASCII without a meaning in HTML text: 0x21 to 0x7E except "%",
// "&", "<" and ">".
bool is_safe(unsigned char c) { return c >= 0x21 && c <= 0x7e && c != '%' && c != '&' && c != '<' && c != '>'; }

}  // namespace

str html_encode(const str& text) {
    str out;
    const int n = text.length();
    for (int i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            // A line end: CR LF, LF CR, LF LF and CR CR are one each.
            if (i + 1 < n && (text[i + 1] == '\r' || text[i + 1] == '\n')) i++;
            out += "<br>\n";
        } else if (is_safe(c)) {
            out += static_cast<char>(c);
        } else {
            out += "&#";
            out += str(static_cast<int>(c), 0);
            out += ';';
        }
    }
    return out;
}
