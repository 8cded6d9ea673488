// Sends the phone's log lines to the syslog server named by the
// `syslog_server` setting: one UDP datagram per line (RFC 3164 form) through
// the daemon's tunnel named SYSLOG to port 514. A server given by name is
// looked up with the phone's resolver; the line that starts the lookup waits
// for the answer.
#ifndef APP_SYSLOG_CLIENT_H
#define APP_SYSLOG_CLIENT_H

#include <ctime>

#include "foundation/list.h"
#include "foundation/str.h"

class syslog_client {
public:
    // Longest datagram; longer messages are cut.
    static constexpr int max_message = 1024;
    // Messages kept while the server's address is unknown; beyond that the
    // oldest is dropped.
    static constexpr int max_queue = 32;

    syslog_client();

    // A new server: the address of the old one is forgotten; waiting
    // messages go to the next server that resolves.
    void set_server(const str& server);
    // A log line (as formatted, without level and date) logged at the
    // phone's local time `when`.
    void send(const str& line, const struct tm& when);
    // The lookup of the server has completed (the DNS callback).
    void on_resolved();

    // "<134>", the time stamp, host, hardware address and line.
    str build_message(const str& line, const struct tm& when) const;

    list_str queue;  // messages waiting for the server's address, oldest first
    // The `syslog_server` value; once a lookup has found an address, the
    // end of the name's aliases, so that later lines ask only for that
    // name's address.
    str server;
    str resolved;
    str prefix;
    // Set while a message is being sent or the server is being looked up:
    // lines logged meanwhile (the client's own, the resolver's) are dropped,
    // so the log does not re-enter the client.
    int busy = 0;

private:
    static void resolved_callback(void* client, void*);
    void enqueue(const str& message);
};

#endif
