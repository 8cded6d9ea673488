#include "foundation/srtp_key_text.h"

#include "foundation/utils.h"

str srtp_key_text(const str& key) {
    if (key.length() < srtp_key_length) return str();
    return utils::bin2hex(key.substr(0, srtp_key_length), false);
}

bool srtp_key_from_text(const str& text, str& key) {
    if (text.length() != 2 * srtp_key_length) return false;
    // hex2bin stops at a NUL byte and returns nothing for any other byte that
    // is not a digit: only 60 digits give 30 bytes.
    const str bytes = utils::hex2bin(text);
    if (bytes.length() != srtp_key_length) return false;
    key = bytes;
    return true;
}
