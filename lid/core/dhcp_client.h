// The DHCP client of the daemon. At start-up get_ip_identity obtains the
// phone's address by DHCP on a packet socket of whole Ethernet frames (unless
// the setting dhcp is "off"), in a select loop of its own that the key CANCEL
// aborts; it stores what the server gave as settings (address, netmask,
// gateway, name servers, host and domain name, time server, provisioning
// server and file, SIP servers) and configures the interface. Afterwards the
// lease is renewed at half its time through dhcp_port, a UDP socket on port 68
// that the main loop serves with process_dhcp_packet.
//
// A reply is taken only when it carries the magic cookie, our transaction id
// (four bytes from the kernel's random source, new for every discovery and
// renewal) and our hardware address; its options are read within their
// lengths and within the packet, and names of the SIP server option are
// decoded with pointers that only lead backward, a bounded number of times.
// While looking for a server the first offer wins. From then on only the
// answers of the server chosen count: an acknowledgement (or NAK) whose
// server identifier, or sender when it names none, is that server while
// requesting, and while bound only a datagram from the lease's server to a
// renewal that was sent. Settings change only with the acknowledgement of the
// phone's own request: the lease's values when it is first taken, the
// provisioning server and file (options 66 and 67) also from a renewal's.
// A request without a fresh transaction id (the kernel's random source
// refused) is not sent, and no reply is taken under the id left over: the
// tick counts, and the next one builds it again.
// Every request is retransmitted every 4 s; the 16th tick without an answer
// ends the round: at start it fails the client, and the stored address (an
// earlier lease or a static one) stays.
// Renewals that go unanswered are tried again in another round at half the
// time the lease has left, while that leaves a round's time.
// Once the daemon runs and no lease is held (a NAK of the lease's server to
// a renewal, or the lease ran out without one) the client keeps looking for
// a lease: rounds of 15 DISCOVERs as at start, the interface keeping its
// address meanwhile, the pause between two rounds 1 minute at first and
// doubled after each unanswered one up to 5 minutes. Nothing but the lease's
// server (or DHCP turned off, below) ends a lease before its time, and the pauses only shorten again
// once a lease is taken. The lease found is stored as at start, the
// interface takes its address (cutting the tunnel connections of the old
// one, interface_change.h), and each setting it changed is sent to the
// application (SETTINGS PARM), which takes it as it takes a setting changed
// on its pages. A failed start-up exchange stays failed: the stored address
// is used, and no search follows.
// All of the lease's work (renewals, the search at its end, after a NAK or
// an unanswered round) runs only while the setting dhcp is not "off": set
// off while the daemon runs (the address is then the user's), every timer
// of the lease stops at once and no reply is taken, so nothing a lease
// brings is stored over the user's values. Turned on again while the
// interface still holds the last lease's address, the lease's work is taken
// up at once: a renewal goes out (a NAK or no answer leads to the search as
// ever), or the search begins when the lease has run out meanwhile; so the
// phone never uses a leased address past the lease's end while DHCP is on.
// With another address on the interface (the user's), DHCP starts with the
// daemon's next start.
#ifndef LID_CORE_DHCP_CLIENT_H
#define LID_CORE_DHCP_CLIENT_H

#include <cstdint>
#include <optional>

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/udp.h"

// 0 discovering, 1 requesting, 2 bound (also for a static address), 3 failed
// (while the daemon runs: no lease, waiting for the next search round).
extern int dhcp_state;
// The UDP socket on port 68 for renewals; closed until the address is set.
extern udp dhcp_port;
// The packet socket of a search for a lease: the start-up exchange's, or
// one the main loop serves during a search round while the daemon runs;
// -1 when closed.
extern int dhcp_raw_socket;
// Transmissions of the current request, and NAKs over the daemon's run.
extern int dhcp_tries;
extern int dhcp_naks;
// The transaction id of the current request.
extern unsigned char dhcp_xid[4];
// Whether dhcp_xid was drawn for the current request: false at start (the
// zeros) and from a draw the kernel refused until the next one it gives, for
// the id left over is one a forger can know, and no reply matches it then.
extern bool dhcp_xid_drawn;
// The request to (re)transmit: a whole frame while discovering or
// requesting, the DHCP message alone when bound.
extern str dhcp_request;
// What the replies carried, dotted or as text (see process_dhcp_packet).
extern str dhcp_offered_address, dhcp_server_id, dhcp_netmask, dhcp_gateway, dhcp_dns1, dhcp_dns2,
    dhcp_ntp_server, dhcp_host_name, dhcp_domain, dhcp_sip_servers;
// The provisioning server and file (options 66 and 67, possibly empty) of
// the offer or acknowledgement taken, stored as settings with the lease;
// unset when neither carried them.
extern std::optional<str> dhcp_update_server, dhcp_update_filename;
extern timeout dhcp_retransmit_timer;
extern timeout dhcp_renew_timer;
// The end of the lease held, and the next search round while none is held.
extern timeout dhcp_expiry_timer;
extern timeout dhcp_search_timer;
// Search rounds that went unanswered since the last lease was taken.
extern int dhcp_unanswered_searches;
// Whether no lease's work runs because DHCP is off: set off while the
// daemon runs, or off at its start.
extern bool dhcp_lease_work_ended;
// The address of the last lease taken (empty before the first), and the
// lease's end on the daemon's clock (clock_now_ms; 0 once it is lost: a NAK,
// or the end reached with DHCP on).
extern str dhcp_lease_address;
extern int64_t dhcp_lease_end_ms;

// Size of the request frame and where its DHCP message begins.
constexpr int dhcp_frame_size = 342;
constexpr int dhcp_message_offset = 42;
// Transmissions of one request before the client gives up, and their
// spacing.
constexpr int dhcp_max_tries = 15;
constexpr int dhcp_retransmit_ms = 4000;

// Configures the interface's address at start-up, by DHCP or from the
// stored settings; true when it has one (dhcp_state 2). False at once,
// without configuring anything, when the DHCP sockets cannot be set up; the
// setting ip_adr then takes the address the interface already holds, when
// it is empty.
bool get_ip_identity();

// Whether the phone takes its address by DHCP: the setting dhcp read as the
// web pages and the menu read it (dhcp_setting_on: on unless "off", "no" or
// "false", in any case; a missing setting means DHCP).
bool dhcp_in_use();
// The setting dhcp was stored while the daemon runs: when it is "off" now,
// the lease is given up at once: its timers stopped, a search's packet
// socket and dhcp_port closed; nothing more is sent or taken. When it is on
// and the lease's work had ended, the work is taken up again as above.
// False when DHCP is on but nothing runs until the next start (the
// interface holds no lease's address); true otherwise.
bool dhcp_setting_stored();

// The request frame (DHCPDISCOVER 1 or DHCPREQUEST 3), 342 bytes; a new
// transaction id first when new_xid, and no frame at all (empty, with a log
// line) should the kernel refuse the random bytes for it. It carries the
// server identifier, the requested address and the host name when they are
// known; a host name longer than the frame's room is cut.
str build_dhcp_packet(int message_type, bool new_xid);
// Handles one DHCP packet: a whole Ethernet frame when is_frame is true (its
// sender is read from its IP header), a UDP payload from dhcp_port sent by
// `sender` (dotted) otherwise. False when it is not for this client, not an
// answer to its current request, or when a NAK restarted the discovery; true
// otherwise.
bool process_dhcp_packet(const str& packet, bool is_frame, const str& sender = str());
// A frame waiting on dhcp_raw_socket, read and handled as at start-up; for
// the main loop while a search for a lease runs.
void dhcp_receive_frame();
// (Re)transmits dhcp_request; the 16th call without an answer ends the
// round: it fails the start-up exchange, leaves a renewal to the lease's
// end, and a search while the daemon runs to its next round.
void dhcp_retransmit_callback();
// Prepares the renewal request, arms the renewal at half the lease and the
// lease's end, which starts the search for a lease.
void set_dhcp_lease_time(unsigned int seconds);
// The pause before the next search round after `unanswered` rounds without
// a lease, in ms: 60 s after the first, doubled after each further one, at
// most 300 s.
long long dhcp_search_pause_ms(int unanswered);
// The delay of the renewal of a lease, in ms: half the lease, counted as at
// least 60 s (so that a server answering 0 cannot start a request storm)
// and at most 2,000,000 s.
long long dhcp_renewal_delay_ms(unsigned int seconds);
// Decodes one name of the SIP server option at `position` of `names` (the
// option's name list, after its encoding byte; pointers count from its
// first byte, as servers write them): labels joined by ".", ending in a
// zero byte or a pointer to an earlier name. False for a name that runs
// past the list, a pointer that does not lead backward, too many pointers
// or a name longer than 255 bytes; next receives the position after the
// name.
bool decode_dhcp_name(const str& names, int position, str& name, int& next);

#endif
