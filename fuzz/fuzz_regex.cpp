// Feeds rules and subjects to the dial-plan and NAPTR regular-expression
// engine. The input is split at its first newline: the rule before it, the
// subject after it (the whole input is the rule when there is none).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/enum_domain.h"
#include "foundation/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const int length = static_cast<int>(size);
    const void* newline = memchr(text, '\n', size);
    const int split = newline ? static_cast<int>(static_cast<const char*>(newline) - text) : length;
    const str rule(text, split);
    const str subject = split < length ? str(text + split + 1, length - split - 1) : str();
    const str domain("pbx.example.test");

    // Two runs of the same substitution must agree: nothing may carry over
    // from one call to the next.
    const str first = regex_substitute(subject, rule, domain);
    const str second = regex_substitute(subject, rule, domain);
    if (!first.compare_sensitiv(second)) abort();

    // The rule as a bare pattern, both with and without folding of case.
    const str found = regex_search(subject, rule, 0);
    const str found_folded = regex_search(subject, rule, 1);
    if (found.length() > subject.length() || found_folded.length() > subject.length()) abort();

    // A match is a contiguous piece of the subject.
    if (!found.is_empty() && subject.find(found) < 0) abort();

    const str domain_name = enum_domain(subject, str("e164.arpa"));
    if (!domain_name.is_empty() && domain_name.length() < 9) abort();
    (void)is_phone_number(subject);
    return 0;
}
