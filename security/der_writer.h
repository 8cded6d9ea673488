// Writing DER: the few element forms that an RSA private key and a
// self-signed certificate need. Each function returns the whole element
// (tag, length, content).
#ifndef SECURITY_DER_WRITER_H
#define SECURITY_DER_WRITER_H

#include "foundation/str.h"

str der_encode(int tag, const str& content);
// An INTEGER of an unsigned big-endian number (a zero byte goes in front
// when the top bit is set; leading zero bytes are dropped).
str der_unsigned(const str& number);
str der_small_integer(int value);
// An OBJECT IDENTIFIER from its encoded content given as hexadecimal.
str der_object_id(const char* content_hex);
str der_null();
// A BIT STRING with no unused bits.
str der_bit_string(const str& bytes);

#endif
