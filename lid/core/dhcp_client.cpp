#include "lid/core/dhcp_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "board/board.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/network_settings.h"
#include "lid/core/ctimestamp.h"
#include "lid/core/dialog_wait.h"
#include "lid/core/flash_settings.h"
#include "lid/core/interface_address.h"
#include "lid/core/interface_change.h"
#include "lid/core/interface_setup.h"
#include "lid/core/lid_startup.h"
#include "lid/core/lpcp.h"
#include "lid/media/keypad.h"
#include "lid/media/matrix_display.h"

int dhcp_state = 0;
udp dhcp_port;
int dhcp_raw_socket = -1;
int dhcp_tries = 0;
int dhcp_naks = 0;
unsigned char dhcp_xid[4] = {0, 0, 0, 0};
bool dhcp_xid_drawn = false;
str dhcp_request;
str dhcp_offered_address, dhcp_server_id, dhcp_netmask, dhcp_gateway, dhcp_dns1, dhcp_dns2, dhcp_ntp_server,
    dhcp_host_name, dhcp_domain, dhcp_sip_servers;
std::optional<str> dhcp_update_server, dhcp_update_filename;
timeout dhcp_retransmit_timer;
timeout dhcp_renew_timer;
timeout dhcp_expiry_timer;
timeout dhcp_search_timer;
int dhcp_unanswered_searches = 0;
bool dhcp_lease_work_ended = false;
str dhcp_lease_address;
int64_t dhcp_lease_end_ms = 0;

namespace {

// Whether the start-up exchange runs: its screen and progress bar are the
// daemon's; a search for a lease while the daemon runs shows nothing.
bool dhcp_starting = false;

constexpr int all_protocols = 0x0300;  // ETH_P_ALL (3) in network byte order
constexpr int frame_receive_size = 8192;
// Where the DHCP message's fields lie, from its start.
constexpr int op_at = 0;
constexpr int xid_at = 4;
constexpr int yiaddr_at = 16;
constexpr int chaddr_at = 28;
constexpr int cookie_at = 236;
constexpr int options_at = 240;
// The IPv4 source address in a frame.
constexpr int frame_source_at = 26;
constexpr int default_lease_seconds = 600;
constexpr unsigned int min_lease_seconds = 60;
constexpr unsigned int max_lease_seconds = 2000000;
constexpr int most_naks = 3;
// The pause after the first unanswered search for a lease, doubled after
// each further one up to the longest.
constexpr long long first_search_pause_ms = 60 * 1000;
constexpr long long longest_search_pause_ms = 5 * 60 * 1000;
// Message types (option 53).
constexpr int dhcp_ack = 5;
constexpr int dhcp_nak = 6;
constexpr char cancel_key = 'g';

const unsigned char magic_cookie[] = {99, 130, 83, 99};
const unsigned char broadcast_mac[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

const unsigned char* bytes_of(const str& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

str dotted_at(const unsigned char* p) {
    unsigned int value = 0;
    memcpy(&value, p, 4);
    return dotted_address(value);
}

// Option text less one trailing NUL byte.
str option_text(const unsigned char* p, int n) {
    if (n > 0 && p[n - 1] == 0) n--;
    return str(reinterpret_cast<const char*>(p), n);
}

// The SIP server option (120), its data: names (encoding byte 0) or
// addresses (any other), joined by single spaces.
str sip_servers(const str& data) {
    str out;
    if (data[0] == 0) {
        // The names' pointers count from the first byte of the list.
        const str names = data.substr(1, -1);
        int position = 0;
        while (names.length() - position >= 3) {
            str name;
            int next = position;
            if (!decode_dhcp_name(names, position, name, next) || next <= position) {
                debug_log(2, "DHCP: undecodable name in the SIP server option\n");
                break;
            }
            if (!out.is_empty()) out += ' ';
            out += name;
            position = next;
        }
        return out;
    }
    for (int at = 1; at + 4 <= data.length(); at += 4) {
        if (!out.is_empty()) out += ' ';
        out += dotted_at(bytes_of(data) + at);
    }
    return out;
}

void store_if_known(const char* name, const str& value) {
    if (!value.is_empty()) StoreSetting(str(name), value, str("RW"), true);
}

// What one reply carries: its sender, and the options it holds, read before
// the reply is judged; an option it lacks leaves the value held before.
struct dhcp_reply {
    str sender;             // dotted IPv4 source
    int message_type = 0;   // option 53; 0 without it
    str server_id;          // option 54; empty without it
    unsigned int lease = default_lease_seconds;
    str offered_address;    // yiaddr
    std::optional<str> netmask, gateway, dns1, dns2, ntp_server, host_name, domain, sip_servers, update_server,
        update_filename;
};

// The options of the reply from `at` on, each within its length and the
// packet.
void read_options(const str& packet, int at, dhcp_reply& reply) {
    const unsigned char* p = bytes_of(packet);
    const int length = packet.length();
    while (at < length) {
        const int code = p[at];
        if (code == 0) {
            at++;
            continue;
        }
        if (code == 255) break;
        if (at + 1 >= length || at + 2 + p[at + 1] > length) {
            debug_log(2, "DHCP: option %d runs past the end of the packet\n", code);
            break;
        }
        const int n = p[at + 1];
        const unsigned char* data = p + at + 2;
        switch (code) {
            case 1:
                if (n >= 4) reply.netmask = dotted_at(data);
                break;
            case 3:
                if (n >= 4) reply.gateway = dotted_at(data);
                break;
            case 6:
                if (n >= 4) reply.dns1 = dotted_at(data);
                if (n >= 8) reply.dns2 = dotted_at(data + 4);
                break;
            case 12: reply.host_name = header_safe(option_text(data, n)); break;
            case 15: reply.domain = header_safe(option_text(data, n)); break;
            case 42:
                if (n >= 4) reply.ntp_server = dotted_at(data);
                break;
            case 51:
                if (n >= 4)
                    reply.lease = (static_cast<unsigned int>(data[0]) << 24) |
                                  (static_cast<unsigned int>(data[1]) << 16) |
                                  (static_cast<unsigned int>(data[2]) << 8) | data[3];
                break;
            case 53:
                if (n >= 1) reply.message_type = data[0];
                break;
            case 54:
                if (n >= 4) reply.server_id = dotted_at(data);
                break;
            case 66: reply.update_server = option_text(data, n); break;
            case 67: reply.update_filename = option_text(data, n); break;
            case 120:
                if (n >= 1) reply.sip_servers = sip_servers(packet.substr(at + 2, n));
                break;
            default: break;
        }
        at += 2 + n;
    }
}

// Whether the reply answers the request the client has out. While it looks
// for a server, the first offer wins, whatever sent it. Once a server is
// chosen only its acknowledgement or NAK counts: its server identifier, or
// its sender when it names none, must be that server's. While bound only a
// datagram from the lease's server counts, and only after a renewal went
// out; its server identifier cannot move later renewals elsewhere.
bool answers_our_request(const dhcp_reply& reply) {
    const str& server = reply.server_id.is_empty() ? reply.sender : reply.server_id;
    switch (dhcp_state) {
        case 0: return true;
        case 1:
            if (reply.message_type != dhcp_ack && reply.message_type != dhcp_nak) {
                debug_log(4, "DHCP: message type %d while requesting is not an answer\n", reply.message_type);
                return false;
            }
            if (!dhcp_server_id.is_empty() && server != dhcp_server_id) {
                debug_log(2, "DHCP: an answer from %s, not from the server chosen, is ignored\n",
                          str(server).c_str());
                return false;
            }
            return true;
        case 2:
            if (dhcp_tries == 0 || dhcp_server_id.is_empty()) return false;
            if (reply.sender != dhcp_server_id || server != dhcp_server_id) {
                debug_log(2, "DHCP: an answer from %s naming %s, not from the lease's server, is ignored\n",
                          str(reply.sender).c_str(), str(server).c_str());
                return false;
            }
            return true;
        default: return false;
    }
}

template <typename held_value>
void take(held_value& held, const std::optional<str>& given) {
    if (given) held = *given;
}

// The values of an accepted reply replace those held.
void take_values(const dhcp_reply& reply) {
    dhcp_offered_address = reply.offered_address;
    if (!reply.server_id.is_empty()) dhcp_server_id = reply.server_id;
    take(dhcp_netmask, reply.netmask);
    take(dhcp_gateway, reply.gateway);
    take(dhcp_dns1, reply.dns1);
    take(dhcp_dns2, reply.dns2);
    take(dhcp_ntp_server, reply.ntp_server);
    take(dhcp_host_name, reply.host_name);
    take(dhcp_domain, reply.domain);
    take(dhcp_sip_servers, reply.sip_servers);
    take(dhcp_update_server, reply.update_server);
    take(dhcp_update_filename, reply.update_filename);
}

// The request of the current state: a discovery or a renewal under a new
// transaction id, a request for the offer under the discovery's. Empty when
// the kernel gives no random bytes for the id.
str fresh_request() {
    if (dhcp_state == 1) return build_dhcp_packet(3, false);
    const str frame = build_dhcp_packet(dhcp_state == 0 ? 1 : 3, true);
    if (dhcp_state == 0 || frame.is_empty()) return frame;
    return frame.substr(dhcp_message_offset, -1);
}

void search_unanswered();

// A NAK while requesting: back to discovering with a new transaction. What
// the refused offer carried is forgotten, so that it is not stored with
// another server's lease.
void restart_discovery() {
    dhcp_state = 0;
    dhcp_tries = 0;
    for (str* held : {&dhcp_server_id, &dhcp_offered_address, &dhcp_netmask, &dhcp_gateway, &dhcp_dns1, &dhcp_dns2,
                      &dhcp_ntp_server, &dhcp_host_name, &dhcp_domain, &dhcp_sip_servers})
        *held = str();
    dhcp_update_server.reset();
    dhcp_update_filename.reset();
    dhcp_request = fresh_request();
    dhcp_retransmit_callback();
}

// The provisioning server and file given, kept in flash.
void store_provisioning(const std::optional<str>& server, const std::optional<str>& file) {
    if (server) StoreSetting(str("update_server"), *server, str("RW"), true);
    if (file) StoreSetting(str("update_filename"), *file, str("RW"), true);
}

// The acknowledgement's values, with those only the offer carried, as
// settings kept in flash.
void store_lease() {
    store_if_known("ip_adr", dhcp_offered_address);
    store_if_known("netmask", dhcp_netmask);
    store_if_known("gateway", dhcp_gateway);
    store_if_known("dns_server1", dhcp_dns1);
    store_if_known("dns_server2", dhcp_dns2);
    store_if_known("phone_name", dhcp_host_name);
    store_if_known("dns_domain", dhcp_domain);
    store_if_known("ntp_server", dhcp_ntp_server);
    store_provisioning(dhcp_update_server, dhcp_update_filename);
    if (!dhcp_sip_servers.is_empty()) {
        StoreSetting(str("sip_proxy"), dhcp_sip_servers, str("RW"), true);
        StoreSetting(str("route_proxy"), str("false"), str("RW"), true);
    }
}

bool send_frame(const str& frame) {
    sockaddr address {};
    address.sa_family = AF_PACKET;
    const int n = ethernet_device.length() < static_cast<int>(sizeof address.sa_data) - 1
                      ? ethernet_device.length()
                      : static_cast<int>(sizeof address.sa_data) - 1;
    memcpy(address.sa_data, ethernet_device.data(), static_cast<size_t>(n));
    const ssize_t sent = sendto(dhcp_raw_socket, frame.data(), static_cast<size_t>(frame.length()), 0, &address,
                                sizeof address);
    return sent == frame.length();
}

void show_bar() {
    if (!dhcp_starting) return;
    theDisplay.Print(0, 1, str(static_cast<char>(0xFF), dhcp_tries + 1));
    theDisplay.Flush();
}

// The packet socket bound to the interface, with broadcast allowed, in
// dhcp_raw_socket; false (and none) when it cannot be had.
bool open_packet_socket() {
    dhcp_raw_socket = board_packet_socket(SOCK_PACKET, all_protocols);
    if (dhcp_raw_socket < 0) return false;
    const int one = 1;
    sockaddr address {};
    address.sa_family = AF_PACKET;
    const int n = ethernet_device.length() < static_cast<int>(sizeof address.sa_data) - 1
                      ? ethernet_device.length()
                      : static_cast<int>(sizeof address.sa_data) - 1;
    memcpy(address.sa_data, ethernet_device.data(), static_cast<size_t>(n));
    if (setsockopt(dhcp_raw_socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0 &&
        bind(dhcp_raw_socket, &address, sizeof address) == 0)
        return true;
    close(dhcp_raw_socket);
    dhcp_raw_socket = -1;
    return false;
}

void close_packet_socket() {
    if (dhcp_raw_socket >= 0) close(dhcp_raw_socket);
    dhcp_raw_socket = -1;
}

// The packet socket bound to the interface and the UDP socket that holds
// port 68 during the exchange; false when DHCP cannot be attempted.
bool open_exchange_sockets(int& holder) {
    holder = -1;
    if (!open_packet_socket()) return false;
    const int one = 1;
    holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (holder < 0) {
        close_packet_socket();
        return false;
    }
    setsockopt(holder, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_port = htons(68);
    if (bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(holder);
        holder = -1;  // the exchange goes on without it
        return true;
    }
    const int flags = fcntl(holder, F_GETFL);
    if (flags < 0 || fcntl(holder, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(holder);
        close_packet_socket();
        holder = -1;
        return false;
    }
    return true;
}

// One frame from the packet socket.
void receive_frame() {
    char frame[frame_receive_size];
    const ssize_t n = recv(dhcp_raw_socket, frame, sizeof frame, MSG_DONTWAIT);
    if (n <= 0) return;
    const str packet(frame, static_cast<int>(n));
    // A reply taken is longer than the frame's headers.
    if (!process_dhcp_packet(packet, true) || !dhcp_server_id.is_empty()) return;
    const str source = dotted_at(bytes_of(packet) + frame_source_at);
    if (source != "0.0.0.0" && source != "255.255.255.255") dhcp_server_id = source;
}

// The start-up exchange; false when its sockets cannot be set up.
bool run_exchange() {
    int holder = -1;
    if (!open_exchange_sockets(holder)) {
        debug_log(1, "DHCP: no packet socket on %s, DHCP is not attempted\n", str(ethernet_device).c_str());
        return false;
    }
    dhcp_starting = true;
    dhcp_state = 0;
    dhcp_tries = 0;
    dhcp_request = fresh_request();
    dhcp_retransmit_callback();
    theDisplay.Clear();
    theDisplay.Print(0, 0, str("Sending DHCP requests..."));
    theDisplay.Flush();
    while (dhcp_state < 2) {
        fd_set read_set, except_set;
        if (!dialog_wait({dhcp_raw_socket}, true, read_set, except_set)) continue;
        if (FD_ISSET(dhcp_raw_socket, &read_set)) receive_frame();
        if (kbd_fd >= 0 && kbd_fd < FD_SETSIZE && FD_ISSET(kbd_fd, &except_set)) {
            key_event_t event {};
            char key = 0;
            if (inca_get_key(event, key) == 1 && key == cancel_key) {
                dhcp_state = 3;
                dhcp_retransmit_timer.clear();
            }
        }
    }
    close_packet_socket();
    if (holder >= 0) close(holder);
    dhcp_starting = false;
    return true;
}

// The lease's work ends: no renewal, search or retransmission is due, and
// the sockets that carry its requests and answers are closed. The state is
// the static address's. The lease's address and end stay known, for DHCP
// turned on again.
void stop_lease_work() {
    dhcp_renew_timer.clear();
    dhcp_expiry_timer.clear();
    dhcp_search_timer.clear();
    dhcp_retransmit_timer.clear();
    close_packet_socket();
    dhcp_port.close();
    dhcp_tries = 0;
    dhcp_state = 2;
    dhcp_lease_work_ended = true;
}

// Whether the lease's work may go on: always during the start-up exchange
// (it runs only with DHCP in use), afterwards while dhcp is not "off".
// Work that finds it off ends all of it.
bool lease_work_allowed() {
    if (dhcp_starting || dhcp_in_use()) return true;
    stop_lease_work();
    return false;
}

// No lease is held while the daemon runs (its server refused the renewal,
// the lease ran out, or the last search went unanswered): one search round,
// as at start, on a packet socket that the main loop serves, without the
// start-up screen; the interface keeps its address until a new lease comes.
void search_round() {
    if (!lease_work_allowed()) return;
    dhcp_lease_end_ms = 0;
    dhcp_renew_timer.clear();
    dhcp_expiry_timer.clear();
    dhcp_search_timer.clear();
    dhcp_retransmit_timer.clear();
    if (dhcp_raw_socket < 0 && !open_packet_socket()) {
        debug_log(1, "DHCP: no packet socket on %s, the lease is looked for later\n", str(ethernet_device).c_str());
        search_unanswered();
        return;
    }
    restart_discovery();
}

// A search round while the daemon runs ended without a lease: the packet
// socket is closed and the next round comes after the pause, which grows
// with each round that goes unanswered, so that the LAN is not flooded and
// nothing a host on it sends brings the rounds closer together.
void search_unanswered() {
    dhcp_state = 3;
    close_packet_socket();
    dhcp_retransmit_timer.clear();
    dhcp_unanswered_searches++;
    const long long pause = dhcp_search_pause_ms(dhcp_unanswered_searches);
    debug_log(2, "DHCP: no lease found, looking again in %lld s\n", pause / 1000);
    dhcp_search_timer.callback(static_cast<int>(pause), [](void*, void*) { search_round(); }, nullptr, nullptr);
}

// The renewal, with a new transaction id, after `ms`.
void arm_renewal(long long ms) {
    if (!dhcp_server_id.is_empty()) dhcp_port.set_destination(67, dhcp_server_id);
    dhcp_request = fresh_request();
    dhcp_tries = 0;
    dhcp_renew_timer.callback(static_cast<int>(ms), [](void*, void*) { dhcp_retransmit_callback(); }, nullptr,
                              nullptr);
}

// The renewals of the lease went unanswered: the lease holds until it runs
// out, and another round of renewals follows at half the time left when
// that leaves a round's time before the end.
void renewal_unanswered() {
    dhcp_retransmit_timer.clear();
    const long long left = dhcp_expiry_timer.armed() ? dhcp_expiry_timer.remaining_ms() : 0;
    debug_log(2, "DHCP: the renewal of the lease went unanswered, %lld s of the lease left\n", left / 1000);
    if (left / 2 >= first_search_pause_ms) arm_renewal(left / 2);
}

// The request of the current state went unanswered, or could not be sent.
// At start the client fails (the stored address stays); while the daemon
// runs a renewal waits for the lease's end and a search for its next round.
void request_unanswered() {
    if (dhcp_starting) {
        dhcp_state = 3;
        dhcp_retransmit_timer.clear();
    } else if (dhcp_state == 2) {
        renewal_unanswered();
    } else {
        search_unanswered();
    }
}

// The settings a lease sets, which a lease found while the daemon runs tells
// the application of when it changes them.
const char* const lease_settings[] = {"ip_adr",     "netmask",    "gateway",       "dns_server1",
                                      "dns_server2", "phone_name", "dns_domain",    "ntp_server",
                                      "update_server", "update_filename", "sip_proxy", "route_proxy"};

// A lease found while the daemon runs: stored as at start; the interface
// takes its address (what was connected from the old one is cut), and the
// application is told each setting that changed, as when it registers.
void take_new_lease() {
    std::vector<str> before;
    for (const char* name : lease_settings) before.push_back(ReadSetting(str(name)));
    store_lease();
    close_packet_socket();
    change_interface_address(ReadSetting("ip_adr"), ReadSetting("netmask"), ReadSetting("gateway"));
    auto held = before.begin();
    for (const char* name : lease_settings) {
        const str now = ReadSetting(str(name));
        if (!now.compare_sensitiv(*held++)) theSP.NotifySettingChange(str(name), now, str("RW"));
    }
}

// The lease's end after `ms`: the search for a lease begins.
void arm_lease_end(long long ms) {
    dhcp_expiry_timer.callback(static_cast<int>(ms), [](void*, void*) {
        debug_log(2, "DHCP: the lease ran out without a renewal, looking for a lease again\n");
        search_round();
    }, nullptr, nullptr);
}

// DHCP turned on again after the lease's work ended: taken up again at once
// while the interface holds the address of the last lease (the setting
// ip_adr, which lid gives the interface): a lease that has not run out is
// renewed now from port 68, with its end as it was; an answer takes it on,
// a NAK or no answer leads to the search as ever. Past the lease's end, or
// when it was lost already, the search for a lease begins. False when the
// interface holds another address (the user's): DHCP then starts with the
// next start.
bool resume_lease_work() {
    const str address = ReadSetting("ip_adr");
    if (dhcp_lease_address.is_empty() || address != dhcp_lease_address) {
        debug_log(2, "DHCP: turned on; the interface holds %s, not the lease's address: DHCP starts with the next "
                  "start\n", str(address).c_str());
        return false;
    }
    dhcp_lease_work_ended = false;
    if (!dhcp_port.set_port(68)) debug_log(1, "DHCP: port 68 cannot be opened, the lease cannot be renewed\n");
    const int64_t left = dhcp_lease_end_ms - clock_now_ms();
    if (dhcp_lease_end_ms == 0 || dhcp_server_id.is_empty() || left <= 0) {
        debug_log(2, "DHCP: turned on; the lease of %s has ended, looking for a lease\n", str(address).c_str());
        search_round();
        return true;
    }
    debug_log(2, "DHCP: turned on; the lease of %s is renewed, %lld s of it left\n", str(address).c_str(),
              static_cast<long long>(left / 1000));
    dhcp_state = 2;
    dhcp_offered_address = dhcp_lease_address;
    arm_lease_end(left);
    dhcp_port.set_destination(67, dhcp_server_id);
    dhcp_request = fresh_request();
    dhcp_tries = 0;
    dhcp_retransmit_callback();
    return true;
}

}  // namespace

void dhcp_retransmit_callback() {
    if (!lease_work_allowed()) return;
    if (dhcp_tries == dhcp_max_tries) {
        request_unanswered();
        return;
    }
    dhcp_tries++;
    if (dhcp_request.is_empty()) dhcp_request = fresh_request();
    if (dhcp_request.is_empty()) {
        debug_log(1, "DHCP: request not sent, tried again in %d ms\n", dhcp_retransmit_ms);
        dhcp_retransmit_timer.callback(dhcp_retransmit_ms, [](void*, void*) { dhcp_retransmit_callback(); },
                                       nullptr, nullptr);
        return;
    }
    if (dhcp_state >= 2) {
        dhcp_port.send_pdu(dhcp_request);
        dhcp_retransmit_timer.callback(dhcp_retransmit_ms, [](void*, void*) { dhcp_retransmit_callback(); },
                                       nullptr, nullptr);
        return;
    }
    if (!send_frame(dhcp_request)) {
        debug_log(1, "DHCP: the request could not be sent on %s\n", str(ethernet_device).c_str());
        request_unanswered();
        return;
    }
    dhcp_retransmit_timer.callback(dhcp_retransmit_ms, [](void*, void*) { dhcp_retransmit_callback(); }, nullptr,
                                   nullptr);
    show_bar();
}

long long dhcp_renewal_delay_ms(unsigned int seconds) {
    const unsigned int lease = seconds < min_lease_seconds   ? min_lease_seconds
                               : seconds > max_lease_seconds ? max_lease_seconds
                                                             : seconds;
    return 500LL * lease;
}

long long dhcp_search_pause_ms(int unanswered) {
    long long pause = first_search_pause_ms;
    for (int i = 1; i < unanswered && pause < longest_search_pause_ms; i++) pause *= 2;
    return pause < longest_search_pause_ms ? pause : longest_search_pause_ms;
}

void set_dhcp_lease_time(unsigned int seconds) {
    const long long renewal = dhcp_renewal_delay_ms(seconds);
    arm_renewal(renewal);
    dhcp_lease_end_ms = clock_now_ms() + 2 * renewal;
    arm_lease_end(2 * renewal);
}

bool process_dhcp_packet(const str& packet, bool is_frame, const str& sender) {
    const int base = is_frame ? dhcp_message_offset : 0;
    const unsigned char* p = bytes_of(packet);
    const int length = packet.length();
    if (length < base + options_at) return false;
    if (is_frame && memcmp(p, mac, 6) != 0 && memcmp(p, broadcast_mac, 6) != 0) return false;
    if (!lease_work_allowed()) {
        debug_log(4, "DHCP: a reply while DHCP is off is ignored\n");
        return false;
    }
    // A reply to our transaction for our hardware address.
    if (!dhcp_xid_drawn) {
        debug_log(4, "DHCP: a reply while no transaction id is drawn is ignored\n");
        return false;
    }
    if (memcmp(p + base + cookie_at, magic_cookie, 4) != 0 || memcmp(p + base + xid_at, dhcp_xid, 4) != 0 ||
        p[base + op_at] != 2 || memcmp(p + base + chaddr_at, mac, 6) != 0)
        return false;

    dhcp_reply reply;
    reply.sender = is_frame ? dotted_at(p + frame_source_at) : sender;
    reply.offered_address = dotted_at(p + base + yiaddr_at);
    read_options(packet, base + options_at, reply);
    if (!answers_our_request(reply)) return false;

    dhcp_retransmit_timer.clear();
    if (dhcp_state == 1 && reply.message_type == dhcp_nak) {
        dhcp_naks++;
        if (dhcp_naks <= most_naks) {
            restart_discovery();
            return false;
        }
        request_unanswered();
        return true;
    }
    if (dhcp_state == 2 && reply.message_type == dhcp_nak) {
        debug_log(2, "DHCP: the server refused the renewal of the lease, looking for a lease again\n");
        search_round();
        return false;
    }
    take_values(reply);
    switch (dhcp_state) {
        case 0:
            // Any answer to the discovery is taken as the offer.
            dhcp_state = 1;
            dhcp_request = fresh_request();
            dhcp_tries = 0;
            dhcp_retransmit_callback();
            break;
        case 1:
            if (dhcp_starting)
                store_lease();
            else
                take_new_lease();
            dhcp_lease_address = dhcp_offered_address;
            dhcp_unanswered_searches = 0;
            dhcp_state = 2;
            set_dhcp_lease_time(reply.lease);
            break;
        default:
            // The renewal's acknowledgement keeps the interface and the
            // address settings; the provisioning options it carries count.
            if (reply.message_type == dhcp_ack) store_provisioning(reply.update_server, reply.update_filename);
            set_dhcp_lease_time(reply.lease);
            break;
    }
    return true;
}

void dhcp_receive_frame() {
    if (dhcp_raw_socket >= 0) receive_frame();
}

bool dhcp_in_use() { return dhcp_setting_on(ReadSetting("dhcp")); }

bool dhcp_setting_stored() {
    if (!dhcp_in_use()) {
        const bool working = !dhcp_lease_work_ended;
        stop_lease_work();
        if (working) debug_log(2, "DHCP: turned off, the lease is given up: nothing more is renewed or looked for\n");
        return true;
    }
    if (!dhcp_lease_work_ended) return true;
    return resume_lease_work();
}

bool get_ip_identity() {
    const bool use_dhcp = dhcp_in_use();
    if (use_dhcp) {
        if (!run_exchange()) {
            // The phone shows and announces the address the interface holds.
            if (ReadSetting("ip_adr").is_empty()) {
                const str held = read_interface_address(ethernet_device);
                if (!held.is_empty()) StoreSetting(str("ip_adr"), held, str("RW"));
            }
            return false;
        }
    } else {
        ctimestamp::now();  // the first reading sets the board's clock
        dhcp_state = 2;
        dhcp_lease_work_ended = true;
    }
    const str address = ReadSetting("ip_adr");
    if (!address.is_empty())
        set_ethernet_device(address, ReadSetting("netmask"), ReadSetting("gateway"), ethernet_device);
    if (use_dhcp) dhcp_port.set_port(68);
    return dhcp_state == 2;
}
