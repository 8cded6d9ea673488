// The SRTP master key and salt of a media stream as the application hands
// it to the daemon in the Key header of RTP RECV and RTP SEND: 30 bytes (16
// of key, then 14 of salt) written as 60 hexadecimal digits. Key bytes are
// any bytes at all, and a header line cannot carry a CR, LF or NUL, nor
// keep a blank or tab at either end; the digits always arrive as they were
// written. Both programs write and read the header here and only here.
#ifndef FOUNDATION_SRTP_KEY_TEXT_H
#define FOUNDATION_SRTP_KEY_TEXT_H

#include "foundation/str.h"

// Bytes of master key and salt that one stream needs.
constexpr int srtp_key_length = 30;

// The Key header value of a key: its first 30 bytes as 60 lower-case
// digits (a phone of this kind offers 32 bytes and uses 30); empty for a key
// shorter than 30 bytes, which cannot protect a stream.
str srtp_key_text(const str& key);

// The 30 bytes of a Key header value into `key`; false (and `key` left
// alone) unless the value is exactly 60 hexadecimal digits of either case.
bool srtp_key_from_text(const str& text, str& key);

#endif
