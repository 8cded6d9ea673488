// Classic STUN messages (RFC 3489) as the phone's STUN client sends and
// receives them: a received datagram decoded into its type, transaction id
// and attribute values, and a message encoded from those parts with an
// optional MESSAGE-INTEGRITY. The codec moves bytes only; what a message
// means is for the client to judge.
//
// Wire form, all numbers big-endian: type (2 bytes), length of what follows
// the transaction id (2), transaction id (16), then attributes of type (2),
// value length (2) and value, with no padding between or after them.
#ifndef SIP_TRANSPORT_STUN_MESSAGE_H
#define SIP_TRANSPORT_STUN_MESSAGE_H

#include <array>
#include <cstdint>

#include "foundation/str.h"

class stun_message {
public:
    // Message types.
    static constexpr int binding_request = 0x0001;
    static constexpr int binding_response = 0x0101;

    // Attribute types; 1 to 21 each have a slot.
    static constexpr int mapped_address = 1;
    static constexpr int response_address = 2;
    static constexpr int change_request = 3;
    static constexpr int source_address = 4;
    static constexpr int changed_address = 5;
    static constexpr int username = 6;
    static constexpr int password = 7;
    static constexpr int message_integrity = 8;
    static constexpr int error_code = 9;
    static constexpr int unknown_attributes = 10;
    static constexpr int reflected_from = 11;
    static constexpr int magic_cookie = 15;
    static constexpr int slot_count = 21;

    // CHANGE-REQUEST flag word: answer from the server's other IP address.
    static constexpr uint32_t change_ip = 4;

    // A message to be encoded: no attributes, the given type, and the given
    // transaction id or, when it is empty, 16 random characters; without
    // random bytes the id stays empty and the message does not encode.
    stun_message(int type, const str& transaction_id);
    // A received message decoded from its bytes. Decoding never fails: what
    // the bytes do not reach stays empty (or 0), values cut short by the end
    // of the data are kept as far as they go, and nothing is read past the
    // end of the bytes whatever their length fields say.
    explicit stun_message(const str& bytes);

    // Writes raw from the fields and returns it. Attributes go out in the
    // order 15, 2 to 7, 9 to 14, 16 to 21; MAPPED-ADDRESS and
    // MESSAGE-INTEGRITY are never taken from their slots. With a key set, a
    // MESSAGE-INTEGRITY (HMAC-SHA1 keyed with it over everything before,
    // length field included) ends the message.
    str encode();
    void set_key(const str& k) { key = k; }

    // The value of attribute type `t` (1 to 21); empty when absent or when
    // `t` has no slot.
    str attribute(int t) const;
    // Sets the value of attribute type `t` (1 to 21); an empty value removes
    // it. A type without a slot is logged and ignored.
    void set_attribute(int t, const str& value);

    str raw;             // the bytes decoded, or the bytes last encoded
    str key;             // MESSAGE-INTEGRITY key; empty: none is added
    int type = 0;        // message type
    str transaction_id;  // 16 bytes in every message the phone builds
    // Received attribute types outside 1 to 21 that are at most 0x7FFF,
    // 2 bytes each, big-endian, in order of arrival.
    str unrecognised_types;

private:
    std::array<str, slot_count> values;  // slot i holds type i + 1
};

// True when the received message ends in a MESSAGE-INTEGRITY attribute whose
// value is the HMAC-SHA1, keyed with `key`, of all the bytes before it (its
// length field as received). The codes are compared byte for byte in a time
// that does not depend on where they differ.
bool stun_check_integrity(const stun_message& message, const str& key);

// 4 bytes, most significant first.
str stun_u32(uint32_t value);
// The first 4 (2) bytes as a big-endian number; missing bytes count as 0.
uint32_t stun_get_u32(const str& bytes);
uint16_t stun_get_u16(const str& bytes);
// The size of the whole message that the header announces (length field
// + 20); 0 when fewer than 20 bytes are given.
int stun_message_length(const str& bytes);
// True when the message's first attribute value (offsets 24 to 27) is the
// magic cookie 72 C6 4B C6.
bool stun_has_magic_cookie(const str& bytes);

// The 8-byte address attribute value: 0, family 1 (IPv4), port, and the four
// dotted fields of `address`, each as one byte.
str stun_encode_address(const str& address, int port);
// Reads an 8-byte IPv4 address attribute value into dotted text and port.
// Returns false, logs, and leaves both outputs unchanged when the value is
// not 8 bytes long or its family is not IPv4.
bool stun_decode_address(const str& value, str& address, int& port);

// 16 new random bytes from the kernel's random source; empty, with a log
// line, should it refuse.
str stun_transaction_id();

#endif
