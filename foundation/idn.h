// Internationalised host names for dialled targets: labels with bytes of
// 0x80 and above are written in their ASCII-compatible "xn--" form.
//
// This is a reduced ToASCII: labels are split at '.' only, every byte of a
// label is one code point (the label is read as Latin-1), and there is no
// name preparation (no case folding, normalisation or length checks).
//
// The Punycode coder is fed through a text form of its own, the code point
// list: entries of "u+" and hex digits, each followed by a blank; an entry
// written "U+" carries the upper-case flag.
#ifndef FOUNDATION_IDN_H
#define FOUNDATION_IDN_H

#include "foundation/str.h"

// Most code points in one label, in either direction.
constexpr int idn_label_limit = 256;

// The user part, '@' and the host of the target, with every label of the
// host that holds a byte of 0x80 or more in "xn--" form. Scheme, port,
// parameters and display name are dropped. Empty when the target has no user
// part or no host, or when a label does not fit the coder; the dialler then
// uses the target as typed.
str idn_to_ascii(const str& target);

// The host of the target with every "xn--" label decoded back to bytes (one
// byte per code point, its low eight bits). Empty when there is no host or a
// label cannot be decoded.
str idn_to_unicode(const str& target);

// One entry "u+00hh " per byte of the label.
str bytes_to_code_list(const str& label);
// One byte per entry: the value of the entry's last two hex digits.
str code_list_to_bytes(const str& list);
// True when the last two hex digits of some entry give 0x80 or more.
bool code_list_has_non_ascii(const str& list);

// "xn--" in front of the label, unless it begins with it (any case).
str add_ace_prefix(const str& label);
// The label without a leading "xn--" (any case).
str strip_ace_prefix(const str& label);

// The "xn--" label of a code point list; empty when the list is malformed
// or the label does not fit the coder.
str code_list_to_ace(const str& list);
// The code point list of an "xn--" label, entries written "%s+%04lX " with
// "U" for flagged code points; empty when the label cannot be decoded.
str ace_to_code_list(const str& label);

// Encodes and decodes a built-in Latin-1 label; the results are discarded.
void idn_self_test();

#endif
