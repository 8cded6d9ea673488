// The daemon's connection to the phone application. Every reply and message
// of the daemon is queued on it and written by the main loop when the socket
// is writable; while it has no socket, what is queued is dropped.
#ifndef LID_CORE_DAEMON_SOCKETS_H
#define LID_CORE_DAEMON_SOCKETS_H

#include "foundation/tcp.h"
#include "foundation/udp.h"

extern tcp::connection thePort;

#endif
