/*
 * Builds DER elements as strings: der_encode puts a tag and the shortest length form in front of
 * content that is already encoded. The other functions prepare content for it, and nesting comes
 * from passing finished elements back in as content.
 */
#include "security/der_writer.h"

#include "foundation/utils.h"
#include "security/der_reader.h"

str der_encode(int tag, const str& content) {
    str out(static_cast<char>(tag), 1);
    const int n = content.length();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        // The low bits of the first byte count the length bytes that follow: 200 bytes of content
        // give 81 c8, 300 give 82 01 2c.
        out += str(static_cast<char>(0x81), static_cast<char>(n));
    } else if (n < 0x10000) {
        out += str(static_cast<char>(0x82), static_cast<char>(n >> 8), static_cast<char>(n & 0xff));
    } else {
        out += str(static_cast<char>(0x83), static_cast<char>(n >> 16), static_cast<char>((n >> 8) & 0xff),
                   static_cast<char>(n & 0xff));
    }
    out += content;
    return out;
}

str der_unsigned(const str& number) {
    // The scan stops at the last byte, so the number 00 00 keeps one 00.
    int first = 0;
    while (first < number.length() - 1 && number[first] == 0) first++;
    str content = number.substr(first, -1);
    if (content.is_empty()) content = str(static_cast<char>(0), 1);
    if (static_cast<unsigned char>(content[0]) & 0x80) content = str(static_cast<char>(0), 1) + content;
    return der_encode(der_tag::integer, content);
}

str der_small_integer(int value) {
    str bytes;
    // The value 2 becomes 00 00 00 02, which der_unsigned trims to 02.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xff);
    return der_unsigned(bytes);
}

str der_object_id(const char* content_hex) { return der_encode(der_tag::object_id, utils::hex2bin(str(content_hex))); }

str der_null() { return der_encode(der_tag::null, str()); }

str der_bit_string(const str& bytes) { return der_encode(der_tag::bit_string, str(static_cast<char>(0), 1) + bytes); }
