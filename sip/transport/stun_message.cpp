#include "sip/transport/stun_message.h"

#include "foundation/constant_time.h"
#include "foundation/debug_log.h"
#include "foundation/hmac.h"
#include "foundation/random_bytes.h"
#include "foundation/utils.h"

namespace {

constexpr int header_size = 20;
constexpr int integrity_size = 20;
constexpr int integrity_attribute_size = 4 + integrity_size;
constexpr int max_field = 0xFFFF;  // largest value of a 2-byte length field

unsigned byte_at(const str& bytes, int i) { return static_cast<unsigned char>(bytes.at(i)); }

str u16(unsigned value) { return str(static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)); }

// The order in which the encoder writes the attribute slots: the magic cookie
// first, then the others by type. MAPPED-ADDRESS (1) and MESSAGE-INTEGRITY (8)
// are not among them.
constexpr int encode_order[] = {15, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21};

}  // namespace

stun_message::stun_message(int t, const str& id)
    : type(t), transaction_id(id.is_empty() ? utils::random_string(16) : id) {}

stun_message::stun_message(const str& bytes) : raw(bytes) {
    const int total = bytes.length();
    type = stun_get_u16(bytes);
    const int announced = stun_get_u16(bytes.substr(2, 2));
    // The transaction id is whatever lies between the header words and the
    // announced attribute area; a length beyond the data leaves no area.
    const int id_size = total - 4 - announced;
    transaction_id = bytes.substr(4, id_size < 0 ? -1 : id_size);
    str area = id_size < 0 ? str() : bytes.substr(4 + id_size, -1);
    while (!area.is_empty()) {
        const unsigned t = stun_get_u16(area);
        const int n = stun_get_u16(area.substr(2, 2));
        const str value = area.substr(4, n);  // cut at the end of the data
        area = area.substr(4 + n, -1);        // empty once past the end
        if (t >= 1 && t <= static_cast<unsigned>(slot_count)) {
            values[t - 1] = value;
        } else {
            debug_log(6, "Unknown message attribute type 0x%04x", t);
            if (t <= 0x7FFF) unrecognised_types += u16(t);
        }
    }
}

str stun_message::attribute(int t) const {
    if (t < 1 || t > slot_count) return str();
    return values[t - 1];
}

void stun_message::set_attribute(int t, const str& value) {
    if (t < 1 || t > slot_count) {
        debug_log(2, "STUN attribute type %d has no slot", t);
        return;
    }
    values[t - 1] = value;
}

str stun_message::encode() {
    if (transaction_id.is_empty()) {
        // The answer is taken by this id alone: a request without one (the
        // kernel gave no random bytes) is not built.
        debug_log(1, "STUN: no random transaction id, message not built\n");
        raw = str();
        return raw;
    }
    str out = u16(static_cast<unsigned>(type)) + str('\0', 2) + transaction_id;
    for (const int t : encode_order) {
        const str& value = values[t - 1];
        if (value.is_empty()) continue;
        if (value.length() > max_field) {
            debug_log(2, "STUN attribute 0x%04x too long (%d bytes)", t, value.length());
            raw = str();
            return raw;
        }
        out += u16(static_cast<unsigned>(t)) + u16(static_cast<unsigned>(value.length())) + value;
    }
    const int attributes = out.length() - 4 - transaction_id.length();
    const int length = attributes + (key.is_empty() ? 0 : integrity_attribute_size);
    if (length > max_field) {
        debug_log(2, "STUN message too long (%d bytes of attributes)", length);
        raw = str();
        return raw;
    }
    out.set_character(2, static_cast<char>((length >> 8) & 0xFF));
    out.set_character(3, static_cast<char>(length & 0xFF));
    if (!key.is_empty()) out += u16(message_integrity) + u16(integrity_size) + hmac_sha(key, out);
    raw = out;
    return raw;
}

bool stun_check_integrity(const stun_message& message, const str& key) {
    const str& raw = message.raw;
    const int p = raw.length() - integrity_attribute_size;
    if (p < header_size) return false;
    if (stun_get_u16(raw.substr(p, 2)) != stun_message::message_integrity ||
        stun_get_u16(raw.substr(p + 2, 2)) != integrity_size)
        return false;
    // The code checked is the one that ends the message, and it must be the
    // attribute the decoder took as MESSAGE-INTEGRITY, not bytes inside the
    // value of another attribute.
    const str received = raw.substr(p + 4, integrity_size);
    const stun_message decoded(raw);
    if (!decoded.attribute(stun_message::message_integrity).compare_sensitiv(received)) return false;
    return constant_time_equal(hmac_sha(key, raw.substr(0, p)), received);
}

str stun_u32(uint32_t value) {
    return str(static_cast<char>((value >> 24) & 0xFF), static_cast<char>((value >> 16) & 0xFF),
               static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF));
}

uint32_t stun_get_u32(const str& bytes) {
    return (static_cast<uint32_t>(byte_at(bytes, 0)) << 24) | (static_cast<uint32_t>(byte_at(bytes, 1)) << 16) |
           (static_cast<uint32_t>(byte_at(bytes, 2)) << 8) | static_cast<uint32_t>(byte_at(bytes, 3));
}

uint16_t stun_get_u16(const str& bytes) {
    return static_cast<uint16_t>((byte_at(bytes, 0) << 8) | byte_at(bytes, 1));
}

int stun_message_length(const str& bytes) {
    if (bytes.length() < header_size) return 0;
    return stun_get_u16(bytes.substr(2, 2)) + header_size;
}

bool stun_has_magic_cookie(const str& bytes) {
    return bytes.length() >= 28 && stun_get_u32(bytes.substr(24, 4)) == 0x72C64BC6u;
}

str stun_encode_address(const str& address, int port) {
    str out = str('\0', '\1') + u16(static_cast<unsigned>(port) & 0xFFFF);
    for (int i = 0; i < 4; i++) out += static_cast<char>(address.get_field(i, '.').value() & 0xFF);
    return out;
}

bool stun_decode_address(const str& value, str& address, int& port) {
    if (value.length() != 8) {
        debug_log(2, "Cannot extract address (wrong size %d)", value.length());
        return false;
    }
    if (value[1] != 1) {
        debug_log(2, "Cannot extract address (No IPv4 address)");
        return false;
    }
    port = stun_get_u16(value.substr(2, 2));
    address = str(static_cast<int>(byte_at(value, 4)), 1) + "." + str(static_cast<int>(byte_at(value, 5)), 1) + "." +
              str(static_cast<int>(byte_at(value, 6)), 1) + "." + str(static_cast<int>(byte_at(value, 7)), 1);
    return true;
}

// An answer is taken by its transaction id, so the id comes from the
// kernel's random source, not from a generator a forger could replay.
str stun_transaction_id() { return random_bytes(16); }
