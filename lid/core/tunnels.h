// The network tunnels that carry the phone application's traffic: UDP
// sockets, TCP listeners and TCP connections of the daemon, each known to the
// application by a name. The application sets them up, uses and closes them
// with the TUNNEL command (tunnel_command.cpp); the main loop serves them
// through the two hooks below and reports what arrives with the tunnel
// messages of the command executor.
#ifndef LID_CORE_TUNNELS_H
#define LID_CORE_TUNNELS_H

#include <sys/select.h>

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/tcp.h"
#include "foundation/timeout.h"
#include "foundation/udp.h"
#include "lid/core/sent_datagrams.h"

struct udp_port_entry {
    udp socket;
    str Name;
    // The start of what it sent lately, by destination: ICMP errors that
    // quote other bytes are none of its own.
    sent_datagrams sent;
};

struct tcp_socket_entry {
    tcp listener;
    str Name;
};

struct tcp_port_entry {
    tcp::connection connection;
    str Name;
    int close = 0;  // remove the tunnel once its output queue is empty
    int flow = 0;   // read from the connection
    str listener;   // the listener that accepted it; empty for an outgoing one
    timeout closing_deadline;  // armed while close is set: the tunnel's last moment
};

using list_udp_port_entry = generic_list<udp_port_entry>;
using list_tcp_socket_entry = generic_list<tcp_socket_entry>;
using list_tcp_port_entry = generic_list<tcp_port_entry>;

// New tunnels are appended; the first entry of a name is the one used.
extern list_udp_port_entry udp_ports;
extern list_tcp_socket_entry tcp_sockets;
extern list_tcp_port_entry tcp_ports;

// Connections accepted on any listener so far; the next one is named after
// its listener and this number.
extern int accepted_connections;

// Most TCP tunnel connections at a time. While this many exist, a listener
// closes what it accepts at once, without a message: peers that open
// connections without end cannot use up the descriptors that the daemon's
// own connection and sockets need.
constexpr int max_tunnel_connections = 256;
// Each listener's share of that bound, and the most connections of one
// listener from one source address. While a listener holds its share it
// accepts nothing more (new connections wait in its backlog); a connection
// from a source that holds its most is closed at once. So one host that
// opens connections without end cannot lock out another host, nor one
// service the others.
constexpr int max_listener_connections = 64;
constexpr int max_source_connections = 32;

// Most bytes the daemon queues for one connection's peer. The application's
// largest answers (a trace file of the web server) fit with room; output
// beyond it could not follow without a gap, so the tunnel is reset instead
// (TCP PDU), and the application's writes cannot grow the daemon without
// end.
constexpr int max_tunnel_output = 1024 * 1024;
// Most bytes queued for all connections' peers together. Past it, room is
// made by resetting the tunnels of the host whose connections hold the most
// queued bytes, its fullest first: peers that never read, even from many
// connections, cannot grow the daemon without end, and cannot push out
// another host's answers while they hold more than it.
constexpr long long max_total_tunnel_output = 8LL * 1024 * 1024;

// A connection the application has closed while its output waits (TCP
// CLOSE) has this long, and one second more for every whole `closing_rate`
// bytes it still holds, to hand the output to its peer; then it is reset,
// with a log line, so that a peer that never reads holds it for a bounded
// time. Such a closing tunnel takes no place of its listener's or its
// source's share, and when all places are taken, a new connection is made
// room for by resetting a closing tunnel of the source that holds most of
// them.
constexpr int closing_grace_ms = 10000;
constexpr int closing_rate = 16 * 1024;

// The first tunnel of that name (names compared without regard to case), or
// the list's end.
list_udp_port_entry::iterator find_udp_port(const str& name);
list_tcp_port_entry::iterator find_tcp_port(const str& name);
list_tcp_socket_entry::iterator find_tcp_socket(const str& name);

// TCP CLOSE of a connection: removed at once when no output waits;
// otherwise it is marked closing (see closing_grace_ms) and goes once its
// output has left, or at its deadline. What its peer sends meanwhile is
// read and dropped.
void close_tunnel(list_tcp_port_entry::iterator connection);

// Makes room for `bytes` more output on `connection` within
// max_total_tunnel_output (see there), resetting other hosts' tunnels as
// needed; the application is told of each of its open tunnels that goes.
// False when `connection` itself is the one to go (it is left to the
// caller).
bool make_room_for_output(list_tcp_port_entry::iterator connection, int bytes);

// Removes a connection with a reset rather than a close, so that the peer
// learns at once that the stream is cut and the kernel keeps no unsent bytes
// for it; the log line names the tunnel and why.
void reset_tunnel(list_tcp_port_entry::iterator connection, const char* why);

// Cuts every TCP tunnel connection whose local address is `address`, which
// the interface no longer holds: nothing sent on them arrives, and their
// peers' data cannot reach them. Each the application still uses is reported
// closed (TUNNEL TCP CLOSE); all are reset, so that the kernel keeps nothing
// of them. Listeners (on any address) and UDP tunnels stay.
void close_tunnels_from(const str& address);

// Adds the open UDP sockets, the connections whose flow is on and the
// listeners below their share to the read set, and the connections with queued output to the
// write set.
void tunnels_prepare_select(fd_set& read_set, fd_set& write_set, int& highest);
// Serves what select reported, in this order: one datagram per UDP tunnel,
// the TCP connections (a walk that removes a connection ends there), and one
// accept on the first ready listener.
void tunnels_after_select(const fd_set& read_set, const fd_set& write_set);

#endif
