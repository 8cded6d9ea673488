// Telephone-number helpers for ENUM lookups.
#ifndef FOUNDATION_ENUM_DOMAIN_H
#define FOUNDATION_ENUM_DOMAIN_H

#include "foundation/str.h"

// The ENUM domain of an E.164 number: its digits in reverse order, each
// followed by a dot, then `suffix` ("+4930123", "e164.arpa" gives
// "3.2.1.0.3.9.4.e164.arpa"). Empty when the number holds anything but digits
// after an optional leading '+'.
str enum_domain(const str& number, const str& suffix);

// True when the text is made only of digits, '-', '(', ')', '.' and a leading
// '+'; false for the empty text.
bool is_phone_number(const str& text);

#endif
