// The daemon's connection to the phone application. Every reply and message
// of the daemon is queued on it and written by the main loop when the socket
// is writable; while it has no socket, what is queued is dropped.
#ifndef LID_CORE_DAEMON_SOCKETS_H
#define LID_CORE_DAEMON_SOCKETS_H

#include "foundation/tcp.h"
#include "foundation/udp.h"

extern tcp::connection thePort;

// Most bytes of tunnel data on their way to the application (in the queue
// and in the socket). Network data beyond it waits (TCP tunnels are not
// read) or is dropped (datagrams, counted), so that keys, hook, link and
// replies never queue behind a flood.
constexpr long long application_backlog_limit = 64 * 1024;

// Connects thePort to the application, with a send buffer of a fixed size:
// a buffer that grows with the traffic would hold seconds of a flood ahead
// of the next key.
void connect_to_application(const str& host, int port);

// True while the application's connection holds more than the backlog
// limit.
bool application_backlogged();

// Datagrams of UDP tunnels dropped for the backlog; counted, and logged at
// most once every ten seconds.
void count_dropped_datagram();
long long dropped_datagrams();

#endif
