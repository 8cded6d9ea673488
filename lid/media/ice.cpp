/*
 * Sends STUN Binding requests from a channel's RTP socket and handles the STUN messages that
 * arrive there. inca_start_ice stores a transaction id with each candidate before it sends the
 * requests; drux_on_stun_available later compares an answer's id with the candidates handed to it
 * and passes a match to drux_aud_ice_result. That function changes the channel's destination only
 * while result_pending is set. Incoming requests take the other path, through binding_answer,
 * whose empty result means that nothing is sent.
 */
#include "lid/media/ice.h"

#include <arpa/inet.h>

#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/random_bytes.h"
#include "lid/core/rtp_channels.h"

namespace {

constexpr int header_length = 20;
constexpr int binding_request = 0x0001;
constexpr int binding_response = 0x0101;
constexpr int mapped_address = 1;
constexpr int response_address = 2;
constexpr int change_request = 3;
// An answer never grows to this many bytes of attributes.
constexpr int answer_attribute_limit = 129;

// STUN numbers have the high byte first: the bytes 01 01 read as 0x0101, a Binding response. The
// caller must make sure that two bytes are there.
int word16(const unsigned char* p) { return p[0] << 8 | p[1]; }

void put16(str& out, int v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

void send_from_channel(int channel, const str& host, int port, const str& bytes) {
    udp& socket = rtp_port[channel];
    if (socket.set_destination(port, host)) socket.send_pdu(bytes);
}

// The answer to a Binding request of length L from the source, or empty
// when the request is not to be answered.
str binding_answer(const unsigned char* bytes, int length, const str& source_host, int source_port) {
    // The length field counts the bytes behind the 20-byte header, so a 28-byte request must say
    // 8.
    if (word16(bytes + 2) != length - header_length) return str();
    str attributes;
    bool copied_mapped = false;
    bool other_address = false;
    int at = header_length;
    // An attribute has 4 bytes of type and length before its value; a rest of 4 bytes or less is
    // not looked at.
    while (length - at >= 5) {
        const int type = word16(bytes + at);
        const int value_length = word16(bytes + at + 2);
        const unsigned char* value = bytes + at + 4;
        // This must come before any use of the value, since value_length is the sender's number
        // and could reach past the message.
        if (at + 4 + value_length > length) break;
        if (type == mapped_address) {
            if (attributes.length() + value_length >= answer_attribute_limit) return str();
            attributes.append(reinterpret_cast<const char*>(bytes + at), 4 + value_length);
            copied_mapped = true;
        } else if (type == change_request) {
            // Bits 4 and 2 of the last flag byte ask for an answer from another address or port.
            // The length test keeps value[3] inside the attribute.
            if (value_length >= 4 && (value[3] & 6) != 0) other_address = true;
        } else if (type == response_address) {
            // Answers go to the source alone; the named address is not used.
        } else if (type <= 0x7FFF) {
            return str();  // a mandatory attribute the daemon does not know
        }
        // The step is the bare value length, without rounding up to a multiple of 4.
        at += 4 + value_length;
    }
    if (other_address) return str();
    // Without a copied attribute the answer reports the source as seen here: 8 value bytes made of
    // a zero, family 1 for IPv4, two port bytes and four address bytes. A source that is not a
    // numeric IPv4 address gets no answer.
    if (!copied_mapped) {
        in_addr address{};
        if (inet_aton(str(source_host).c_str(), &address) == 0) return str();
        put16(attributes, mapped_address);
        put16(attributes, 8);
        attributes += static_cast<char>(0);
        attributes += static_cast<char>(1);
        put16(attributes, source_port);
        // s_addr is already in network byte order, so its bytes are copied as they lie in memory.
        attributes.append(reinterpret_cast<const char*>(&address.s_addr), 4);
    }
    str answer;
    put16(answer, binding_response);
    put16(answer, attributes.length());
    // The 16 bytes at offset 4 are the request's transaction id; the requester needs them back
    // unchanged to match the answer.
    answer.append(reinterpret_cast<const char*>(bytes + 4), 16);
    return answer + attributes;
}

}  // namespace

void inca_start_ice(int channel, const str& candidates) {
    if (channel < 0 || channel > 1) return;
    ice_contact_container& ice = ice_candidates[channel];
    int count = 0;
    for (; count < ice_max_candidates; count++) {
        const str field = candidates.get_field(count, ' ');
        // The first empty field ends the list, so two blanks in a row hide the candidates behind
        // them.
        if (field.is_empty()) break;
        ice_contact& contact = ice.candidates[count];
        // An answer is matched by its transaction id alone, so the id is
        // drawn from the kernel's random source; a check without one is
        // not sent.
        const str id = random_bytes(sizeof contact.transaction_id);
        if (id.length() != static_cast<int>(sizeof contact.transaction_id)) {
            debug_log(1, "ICE: no random transaction id, the checks are not sent\n");
            break;
        }
        std::memcpy(contact.transaction_id, id.data(), sizeof contact.transaction_id);
        contact.host = field.get_field(0, ':');
        contact.port = field.get_field(1, ':').value();
    }
    ice.count = count;
    for (int i = 0; i < count; i++) {
        const ice_contact& contact = ice.candidates[i];
        str request;
        put16(request, binding_request);
        // The attribute part is 8 bytes, a 4-byte attribute header and 4 flag bytes, which makes
        // 28 with the message header.
        put16(request, 8);
        request.append(reinterpret_cast<const char*>(contact.transaction_id), 16);
        put16(request, change_request);
        put16(request, 4);
        request += str('\0', 4);
        send_from_channel(channel, contact.host, contact.port, request);
    }
}

void drux_on_stun_available(int channel, ice_contact* candidates, int count, const unsigned char* bytes, int length,
                            const str& source_host, int source_port) {
    // The length is tested before anything is read; it also covers the transaction id in bytes 4
    // to 19.
    if (channel < 0 || channel > 1 || length < header_length) return;
    const int type = word16(bytes);
    if (type == binding_response) {
        for (int i = 0; i < count && i < ice_max_candidates; i++) {
            if (std::memcmp(candidates[i].transaction_id, bytes + 4, 16) != 0) continue;
            drux_aud_ice_result(channel, candidates[i].host, candidates[i].port);
            return;
        }
    } else if (type == binding_request) {
        const str answer = binding_answer(bytes, length, source_host, source_port);
        if (!answer.is_empty()) send_from_channel(channel, source_host, source_port, answer);
    }
}

void drux_aud_ice_result(int channel, const str& host, int port) {
    if (channel < 0 || channel > 1) return;
    ice_contact_container& ice = ice_candidates[channel];
    if (!ice.result_pending) return;
    rtp_dest_adr[channel] = host;
    rtp_dest_port[channel] = port;
    // Clearing the mark lets only the first success move the destination; later ones return above.
    ice.result_pending = 0;
}
