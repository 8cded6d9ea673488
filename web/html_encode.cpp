#include "web/html_encode.h"

namespace {

// Printable ASCII that has no meaning in HTML text or attribute values.
bool is_safe(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case ' ': case '!': case '#': case '$': case '%': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case '/': case ':': case ';': case '=': case '?': case '@':
    case '[': case ']': case '^': case '_': case '{': case '|': case '}': case '~':
        return true;
    default:
        return false;
    }
}

}  // namespace

str html_encode(const str& text) {
    str out;
    const int n = text.length();
    for (int i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            // CR LF and LF CR are one line end.
            if (i + 1 < n && (text[i + 1] == '\r' || text[i + 1] == '\n') && text[i + 1] != text[i]) i++;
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
