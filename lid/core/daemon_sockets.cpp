/*
 * Holds the connection to the application and the counts of datagrams dropped for it.
 * connect_to_application opens thePort and bounds its send buffer, application_backlogged compares
 * its pending bytes with a limit, and count_dropped_datagram logs the losses at intervals.
 */
#include "lid/core/daemon_sockets.h"

#include <sys/socket.h>

#include "board/board.h"
#include "foundation/clock.h"

tcp::connection thePort;

namespace {

// The application's part of the socket buffers: enough for a burst of
// messages, little enough to pass in a few milliseconds.
constexpr int application_send_buffer = 32 * 1024;

long long dropped_count = 0;
long long dropped_since_log = 0;
long long last_log_seconds = -1;

}  // namespace

void connect_to_application(const str& host, int port) {
    thePort.connect(host, port);
    const int fd = thePort.descriptor();
    if (fd < 0) return;
    const int size = application_send_buffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

bool application_backlogged() { return thePort.pending_bytes() > application_backlog_limit; }

void count_dropped_datagram() {
    dropped_count++;
    dropped_since_log++;
    const long long now = clock_now().seconds;
    // The -1 lets the first drop log at once. Drops at 100, 103, 109 and 110 s log 1 at 100 s and
    // 3 at 110 s.
    if (last_log_seconds >= 0 && now - last_log_seconds < 10) return;
    last_log_seconds = now;
    board_log_call(str("lid: the application is behind; ") + str(static_cast<int>(dropped_since_log), 0) +
                   " datagrams for it dropped (" + str(static_cast<int>(dropped_count), 0) + " in all)");
    dropped_since_log = 0;
}

long long dropped_datagrams() { return dropped_count; }
