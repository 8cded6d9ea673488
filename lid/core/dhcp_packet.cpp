// The DHCP client's packets: the request frame it sends and the names of
// the SIP server option it receives.
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/random_bytes.h"
#include "lid/core/dhcp_client.h"
#include "lid/core/flash_settings.h"
#include "lid/core/interface_address.h"
#include "lid/core/interface_setup.h"
#include "lid/core/lpcp.h"

namespace {

// Offsets in the frame.
constexpr int xid_at = 46;
constexpr int ciaddr_at = 54;
constexpr int siaddr_at = 62;
constexpr int chaddr_at = 70;
constexpr int cookie_at = 278;
constexpr int options_at = 282;
constexpr int variable_options_at = 305;

const unsigned char fixed_header[] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // destination: broadcast
    0, 0, 0, 0, 0, 0,                    // source: mac
    0x08, 0x00,                          // IPv4
    0x45, 0, 0x01, 0x48,                 // version 4, 20 bytes, total length 328
    0, 0, 0, 0,                          // identification, flags, fragment
    128, 17, 0x39, 0xA6,                 // time to live, UDP, header checksum
    0, 0, 0, 0,                          // source 0.0.0.0
    0xFF, 0xFF, 0xFF, 0xFF,              // destination 255.255.255.255
    0, 68, 0, 67,                        // ports 68 -> 67
    0x01, 0x34, 0, 0,                    // UDP length 308, no checksum
    1, 1, 6, 0,                          // op request, Ethernet, hlen 6, hops
};
static_assert(sizeof fixed_header == xid_at, "the fixed part ends at the xid");

const unsigned char requested_parameters[] = {55, 9, 1, 3, 6, 12, 15, 42, 66, 67, 120};

// Most pointers followed in one name, and most bytes of a name.
constexpr int max_name_jumps = 8;
constexpr int max_name_length = 255;

void put_address(unsigned char* at, const str& dotted) {
    unsigned int value = 0;
    set_inetadr(value, dotted);
    memcpy(at, &value, 4);
}

}  // namespace

str build_dhcp_packet(int message_type, bool new_xid) {
    if (new_xid) {
        // Four bytes no one on the network can foresee: only a reply that
        // carries them is taken.
        const str xid = random_bytes(sizeof dhcp_xid);
        if (xid.length() != static_cast<int>(sizeof dhcp_xid)) {
            // The previous id (zeros at start) would be one a forger knows:
            // nothing is sent under it, nor taken.
            debug_log(0, "DHCP: no random transaction id, no request built\n");
            dhcp_xid_drawn = false;
            return str();
        }
        memcpy(dhcp_xid, xid.data(), sizeof dhcp_xid);
        dhcp_xid_drawn = true;
    }
    unsigned char frame[dhcp_frame_size] = {};
    memcpy(frame, fixed_header, sizeof fixed_header);
    memcpy(frame + 6, mac, 6);
    memcpy(frame + xid_at, dhcp_xid, 4);
    if (dhcp_state == 2) put_address(frame + ciaddr_at, dhcp_offered_address);
    memset(frame + siaddr_at, 0xFF, 4);
    memcpy(frame + chaddr_at, mac, 6);
    const unsigned char cookie[] = {99, 130, 83, 99};
    memcpy(frame + cookie_at, cookie, 4);
    int at = options_at;
    frame[at++] = 53;
    frame[at++] = 1;
    frame[at++] = static_cast<unsigned char>(message_type);
    frame[at++] = 61;
    frame[at++] = 7;
    frame[at++] = 1;
    memcpy(frame + at, mac, 6);
    at += 6;
    memcpy(frame + at, requested_parameters, sizeof requested_parameters);
    at += sizeof requested_parameters;
    static_assert(options_at + 3 + 9 + sizeof requested_parameters == variable_options_at, "option layout");
    if (!dhcp_server_id.is_empty()) {
        frame[at++] = 54;
        frame[at++] = 4;
        put_address(frame + at, dhcp_server_id);
        at += 4;
    }
    if (!dhcp_offered_address.is_empty()) {
        frame[at++] = 50;
        frame[at++] = 4;
        put_address(frame + at, dhcp_offered_address);
        at += 4;
    }
    if (dhcp_host_name.is_empty()) dhcp_host_name = header_safe(ReadSetting("phone_name"));
    // The name is cut to the room left before the end option.
    const str name = header_safe(dhcp_host_name);
    const int room = dhcp_frame_size - at - 3;
    const int n = name.length() < room ? name.length() : room;
    if (n > 0) {
        frame[at++] = 12;
        frame[at++] = static_cast<unsigned char>(n);
        memcpy(frame + at, name.data(), static_cast<size_t>(n));
        at += n;
    }
    frame[at] = 255;
    return str(reinterpret_cast<const char*>(frame), dhcp_frame_size);
}

bool decode_dhcp_name(const str& names, int position, str& name, int& next) {
    name = str();
    next = position;
    int at = position;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
        if (at < 0 || at >= names.length()) return false;
        const unsigned char length = static_cast<unsigned char>(names[at]);
        if ((length & 0xC0) == 0xC0) {
            if (at + 1 >= names.length()) return false;
            const int target = ((length & 0x3F) << 8) | static_cast<unsigned char>(names[at + 1]);
            // A pointer leads to an earlier name only, so that no name
            // can loop; the jumps are counted as well.
            if (target >= at || ++jumps > max_name_jumps) return false;
            if (!jumped) next = at + 2;
            jumped = true;
            at = target;
            continue;
        }
        if (length == 0) {
            if (!jumped) next = at + 1;
            return true;
        }
        if ((length & 0xC0) != 0 || at + 1 + length > names.length()) return false;
        if (!name.is_empty()) name += '.';
        name += names.substr(at + 1, length);
        if (name.length() > max_name_length) return false;
        at += 1 + length;
    }
}
