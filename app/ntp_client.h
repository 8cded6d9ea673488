// The phone's SNTP client (RFC 4330): learns the correction of the board's
// clock from the time server named by the `ntp_server` setting. Requests and
// replies travel through the daemon's UDP tunnel named NTP; the client
// resynchronises every hour. The system clock itself is never set.
//
// A request carries a random transmit timestamp. A reply counts only when
// it comes from the address and port asked, carries that value as its
// originate timestamp, is a server's (mode 4) of a stratum from 1 to 15
// whose leap indicator is not 3 (clock not synchronised), and has a
// transmit time: a host off the path cannot set the clock.
//
// A cycle that draws no reply is followed by another five minutes on, so a
// server down at start sets the clock once it answers.
//
// A server given by name is looked up when the setting is applied, and again
// before every new cycle: the resync an hour after a reply and the one five
// minutes after a cycle without a reply. A name that moved to another
// address is followed once the answer's TTL is over (the resolver's cache
// answers until then, without a question), and a server that stopped
// answering is left for the name's new address. A lookup that fails (a
// silent DNS server, a query pushed out by others) is tried again at the
// next cycle, first_resync_ms later, as long as the setting stands; the
// cycle between goes to the address the name had, if it had one.
#ifndef APP_NTP_CLIENT_H
#define APP_NTP_CLIENT_H

#include <cstdint>

#include "foundation/str.h"
#include "foundation/timeout.h"

class ntp_client {
public:
    // The 48-byte client request: version 3, mode 3, everything else zero
    // but the transmit timestamp (bytes 40 to 47), which is random.
    static constexpr int request_length = 48;
    static constexpr int originate_at = 24;
    static constexpr int transmit_at = 40;
    static const unsigned char request_template[request_length];

    // Seconds from 1900-01-01 to 1970-01-01.
    static constexpr int64_t seconds_1900_to_1970 = 2208988800LL;
    // Requests of one cycle after the first, and their spacing.
    static constexpr int max_retries = 5;
    static constexpr int retry_ms = 5000;
    static constexpr int first_resync_ms = 300000;
    static constexpr int resync_ms = 3600000;

    // Registers the observer of `ntp_server` with the current phone's
    // settings.
    void start();
    static void on_setting(int id, const str& value, void* context, void* argument);
    // Applies a server text ("host" or "host:port"); the same text again
    // changes nothing, the empty text stops the client.
    void set_server(const str& text);
    // A datagram of the NTP tunnel from address:port.
    void receive(const str& body, const str& address, int from_port);
    // Sends the next request of the current cycle (the retry timer), each
    // awaited for retry_ms; once the last one's wait is over, ends the cycle.
    // A try without random bytes for the stamp sends nothing but counts. A
    // cycle without an address sends nothing and looks the name up again.
    void query();
    // Starts a new cycle (the resync timer); for a server given by name,
    // once the name has been looked up again.
    void resync();
    // The lookup of the host has completed (the DNS callback).
    void on_resolved();
    void send(const str& request, const str& remote);

    // The transmit seconds of a reply (32 bits, modulo the 2^32-second NTP
    // era) as seconds since 1900 in 64 bits. The reply lies within 68 years
    // of the system clock, but never before 1968-01-20 (top bit set is the
    // first era, clear the second, RFC 4330 section 3), so a board whose
    // clock restarts in 1970 still reads times after 2036 correctly.
    static int64_t place_in_era(uint32_t transmit_seconds, int64_t system_seconds_since_1970);

    str server;  // the `ntp_server` value last applied
    str host;    // its host part; its address once resolved, kept until an answer names another
    // A lookup of the server's name is under way; its callback goes on.
    bool resolving = false;
    str port;    // its port part; "123" when missing or not a port number
    int tries = 0;
    // The transmit timestamp of the current cycle's requests (8 bytes),
    // which a reply carries back as its originate timestamp; empty while no
    // request is out.
    str stamp;
    timeout resync_timer;
    timeout retry_timer;

private:
    static void resolved_callback(void* client, void*);
    // Looks the server's name up; once it has an address, starts the cycles.
    // A name that does not resolve arms the next cycle, first_resync_ms on,
    // which looks it up again.
    void resolve();
    void start_cycles();
    // Why a reply does not answer the request out; empty when it does.
    str refusal(const str& body, const str& address, int from_port) const;
};

#endif
