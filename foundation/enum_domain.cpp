/*
 * Reverses a telephone number's digits into a dotted lookup name, and separately tests whether a
 * text is written like a phone number.
 */
#include "foundation/enum_domain.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

str enum_domain(const str& number, const str& suffix) {
    // An empty number or a lone '+' passes the digit check and yields the suffix alone.
    const int first = number.at(0) == '+' ? 1 : 0;
    for (int i = first; i < number.length(); i++)
        if (!is_digit(number[i])) return str();
    str out;
    for (int i = number.length() - 1; i >= first; i--) {
        out += number[i];
        out += '.';
    }
    out += suffix;
    return out;
}

bool is_phone_number(const str& text) {
    if (text.is_empty()) return false;
    for (int i = 0; i < text.length(); i++) {
        const char c = text[i];
        if (is_digit(c) || c == '-' || c == '(' || c == ')' || c == '.') continue;
        if (c == '+' && i == 0) continue;
        return false;
    }
    return true;
}
