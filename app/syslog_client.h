// Sends the phone's log lines to the syslog server named by the
// `syslog_server` setting: one UDP datagram per line (RFC 3164 form) through
// the daemon's tunnel named SYSLOG to port 514.
//
// A line reaches the client from inside the log call that wrote it, which
// may be anywhere in the phone (in the resolver's own work among others):
// the client never looks a name up there. A line for a server given by
// address goes out at once. Otherwise it is queued, and a timer of the
// client's own sends the queue out: it looks the configured name up with
// the phone's resolver, whose cache keeps the aliases and the address for
// their TTLs, and sends the queue to the address found, or waits for the
// resolver's callback and sends it then. The address found serves the
// batches of the next second without a lookup. Lines logged while the client is at
// its own work (queueing a line, its lookup, the queue going out) or waits
// for its lookup are queued and start nothing of their own; lines logged
// while a datagram goes out (a failing send's) are dropped, as each would
// fail and log again.
#ifndef APP_SYSLOG_CLIENT_H
#define APP_SYSLOG_CLIENT_H

#include <ctime>

#include <cstdint>

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"

class phone;

class syslog_client {
public:
    // Longest datagram; longer messages are cut.
    static constexpr int max_message = 1024;
    // Messages kept while the server's address is unknown; beyond that the
    // oldest is dropped.
    static constexpr int max_queue = 32;

    syslog_client();

    // A new server: waiting messages go to the next server that resolves.
    void set_server(const str& server);
    // A log line (as formatted, without level and date) logged at the
    // phone's local time `when`.
    void send(const str& line, const struct tm& when);
    // The lookup of the server has completed (the DNS callback).
    void on_resolved();

    // "<134>", the time stamp, host, hardware address and line.
    str build_message(const str& line, const struct tm& when) const;

    list_str queue;  // messages waiting to go out, oldest first
    // The `syslog_server` value: an address, or the name every batch of
    // lines is looked up from.
    str server;
    str prefix;
    // Inside the client's own work: lines logged meanwhile are queued.
    int busy = 0;
    // A datagram is going out: lines logged meanwhile are dropped.
    bool sending = false;
    // The lookup waits for the resolver's callback.
    bool waiting = false;
    // Sends the queue out; armed by a line logged outside the client's work,
    // once for all the lines until it runs.
    timeout flush_timer;
    // An address found for a server name serves the batches of the next
    // hold_ms, however short the TTLs of its records (0 among them): a busy
    // log looks its server up at most once a second.
    static constexpr int hold_ms = 1000;

private:
    static void resolved_callback(void* client, void*);
    void flush();
    // Looks the server up and sends the queue to its address; the queue
    // waits when the server does not resolve, or for the lookup's callback.
    void send_queue(bool after_lookup);
    void transmit(const str& address, const str& message);
    void enqueue(const str& message);
    // An oldest message was dropped since the queue last went out (logged
    // once).
    bool dropped = false;
    // The address last found for `server`, and until when (milliseconds of
    // the clock) it serves without a lookup.
    str held_address;
    int64_t held_until_ms = 0;
};

#endif
