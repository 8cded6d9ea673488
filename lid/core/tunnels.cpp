// The tunnel lists and the main loop's service of the tunnel sockets.
#include "lid/core/tunnels.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <utility>
#include <vector>

#include "board/board.h"
#include "foundation/debug_log.h"
#include "lid/core/lpcp.h"

list_udp_port_entry udp_ports;
list_tcp_socket_entry tcp_sockets;
list_tcp_port_entry tcp_ports;
int accepted_connections = 0;

namespace {

bool watchable(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

void watch(int fd, fd_set& set, int& highest) {
    if (!watchable(fd)) return;
    FD_SET(fd, &set);
    if (fd > highest) highest = fd;
}

bool ready(int fd, const fd_set& set) { return watchable(fd) && FD_ISSET(fd, &set); }

template <class List>
typename List::iterator find_named(List& list, const str& name) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->Name == name) return it;
    return list.end();
}

str dotted(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return str(text) + ":" + str(static_cast<int>(ntohs(address.sin_port)), 0);
}

void serve_udp(const fd_set& read_set) {
    for (udp_port_entry& entry : udp_ports) {
        if (!ready(entry.socket.descriptor(), read_set)) continue;
        sockaddr_in from{};
        const str data = entry.socket.get_pdu(from);
        if (data.is_empty()) continue;
        if (application_backlogged())
            count_dropped_datagram();
        else
            theSP.udp_pdu(entry.Name, data, dotted(from));
    }
}

// Serves the connections in list order; a removal ends the walk.
void serve_tcp_connections(const fd_set& read_set, const fd_set& write_set) {
    for (list_tcp_port_entry::iterator it = tcp_ports.begin(); it != tcp_ports.end(); ++it) {
        tcp_port_entry& entry = *it;
        const int fd = entry.connection.descriptor();
        const bool readable = entry.flow && ready(fd, read_set);
        const bool writable = ready(fd, write_set);
        // A connect in progress has ended once its socket is ready either
        // way. A failed one is readable too, and a read would take its error
        // and report a close: its outcome is read first.
        if ((readable || writable) && entry.connection.check_error()) {
            theSP.tcp_connrefused(entry.Name, entry.connection.remote());
            tcp_ports.erase(it);
            return;
        }
        if (readable) {
            const str data = entry.connection.get_pdu();
            // Nothing received: the peer closed or the receive failed. Data
            // that the application's connection cannot take any more would
            // be lost from the stream: that tunnel goes too. What comes on a
            // closing tunnel has no reader and is dropped: handed on, it
            // would be taken for a new connection's, which holds no place
            // of any share. It is read all the same, so that the peer's
            // close is seen and ours is no reset for bytes left unread.
            if (data.is_empty() || (!entry.close && !theSP.tcp_pdu(entry.Name, data))) {
                theSP.send_close(entry.Name);
                tcp_ports.erase(it);
                return;
            }
        }
        if (writable) {
            // A write that fails for good (the peer reset the connection)
            // would fail again at every pass: the tunnel is closed.
            if (!entry.connection.send_pdu(str())) {
                theSP.send_close(entry.Name);
                tcp_ports.erase(it);
                return;
            }
            if (entry.close && !entry.connection.has_output()) {
                tcp_ports.erase(it);
                return;
            }
        }
    }
}

str host_of(const tcp_port_entry& entry) { return entry.connection.remote().get_field(0, ':'); }

// The connections a listener holds, and those of them from one host. A
// closing connection is the application's no longer: it holds no place.
int held_by(const str& listener, const str& host = str()) {
    int held = 0;
    for (const tcp_port_entry& entry : tcp_ports)
        if (!entry.close && entry.listener == listener && (host.is_empty() || host_of(entry) == host)) held++;
    return held;
}

// The closing deadline's work: the entry is found by its address, which
// stays valid while it is in the list (its timer goes with it).
void closing_deadline_reached(void* entry, void*) {
    for (auto it = tcp_ports.begin(); it != tcp_ports.end(); ++it) {
        if (&*it != entry) continue;
        reset_tunnel(it, "closed by the application, its peer took too long");
        return;
    }
}

// The host whose connections weigh the most by `weight` (0 for one that
// does not count, never below), empty when none weighs anything: the host
// whose tunnels go first when a bound is reached, so that one host cannot
// push out another's while it holds more than that one. Of hosts that weigh
// the same, the one whose first weighing connection comes first in the list
// is taken. One pass over the list: each connection's address is read once,
// for it is asked on every TCP PDU once the output bound is reached.
template <typename weight_function>
str heaviest_host(weight_function weight) {
    // Each weighing host once with its weight, in the order of its first
    // weighing connection; `index` finds a host's place.
    std::vector<std::pair<str, long long>> hosts;
    std::map<str, size_t> index;
    for (const tcp_port_entry& entry : tcp_ports) {
        const long long w = weight(entry);
        if (w == 0) continue;
        const str host = host_of(entry);
        const auto found = index.emplace(host, hosts.size());
        if (found.second) hosts.emplace_back(host, 0);
        hosts[found.first->second].second += w;
    }
    str heaviest;
    long long most = 0;
    for (const auto& host : hosts) {
        if (host.second <= most) continue;
        most = host.second;
        heaviest = host.first;
    }
    return heaviest;
}

// Makes room for one connection: resets a closing tunnel of the host that
// holds most of them, the one nearest its deadline. False when none is
// closing.
bool reset_a_closing_tunnel() {
    const auto closing = [](const tcp_port_entry& entry) -> long long { return entry.close ? 1 : 0; };
    const str host = heaviest_host(closing);
    if (host.is_empty()) return false;
    auto chosen = tcp_ports.end();
    for (auto it = tcp_ports.begin(); it != tcp_ports.end(); ++it)
        if (it->close && host_of(*it) == host &&
            (chosen == tcp_ports.end() ||
             it->closing_deadline.remaining_ms() < chosen->closing_deadline.remaining_ms()))
            chosen = it;
    if (chosen == tcp_ports.end()) return false;
    reset_tunnel(chosen, "closed by the application, its place is needed");
    return true;
}

bool below_share(const tcp_socket_entry& listener) { return held_by(listener.Name) < max_listener_connections; }

void serve_listeners(const fd_set& read_set) {
    for (tcp_socket_entry& listener : tcp_sockets) {
        if (!ready(listener.listener.descriptor(), read_set)) continue;
        tcp_port_entry entry;
        entry.connection = tcp::connection(listener.listener, tcp::mode::queued);
        // A failed accept is no connection.
        if (entry.connection.descriptor() < 0) return;
        // Over a limit the new connection closes with `entry`. The source's
        // share comes first: a connection refused anyway makes no room.
        const str host = host_of(entry);
        if (held_by(listener.Name, host) >= max_source_connections) {
            debug_log(3, "%s: %s holds %d connections already, new one closed\n", str(listener.Name).c_str(),
                      str(host).c_str(), max_source_connections);
            return;
        }
        if (tcp_ports.size() >= max_tunnel_connections && !reset_a_closing_tunnel()) return;
        const int number = accepted_connections++;
        entry.Name = listener.Name + " " + str(number, 0);
        entry.listener = listener.Name;
        entry.flow = 1;
        tcp_ports.push_back(entry);
        theSP.send_accept(listener.Name, entry.connection.remote(), number);
        return;
    }
}

}  // namespace

void close_tunnel(list_tcp_port_entry::iterator connection) {
    if (!connection->connection.has_output()) {
        tcp_ports.erase(connection);
        return;
    }
    if (connection->close) return;
    connection->close = 1;
    const long long unsent = connection->connection.pending_bytes();
    const long long ms = closing_grace_ms + unsent / closing_rate * 1000;
    connection->closing_deadline.callback(static_cast<int>(ms), closing_deadline_reached, &*connection, nullptr);
}

bool make_room_for_output(list_tcp_port_entry::iterator connection, int bytes) {
    long long total = 0;
    for (const tcp_port_entry& entry : tcp_ports) total += entry.connection.queued_bytes();
    const auto queued = [](const tcp_port_entry& entry) -> long long { return entry.connection.queued_bytes(); };
    while (total + bytes > max_total_tunnel_output) {
        // The host whose connections hold the most queued bytes loses its
        // fullest connection.
        const str host = heaviest_host(queued);
        if (host.is_empty()) return true;
        auto chosen = tcp_ports.end();
        for (auto it = tcp_ports.begin(); it != tcp_ports.end(); ++it)
            if (host_of(*it) == host && (chosen == tcp_ports.end() || queued(*it) > queued(*chosen))) chosen = it;
        if (chosen == tcp_ports.end()) return true;
        if (chosen == connection) return false;
        total -= queued(*chosen);
        if (!chosen->close) theSP.send_close(chosen->Name);
        reset_tunnel(chosen, "holds the most output of the host that holds the most, and room is needed");
    }
    return true;
}

void reset_tunnel(list_tcp_port_entry::iterator connection, const char* why) {
    const int fd = connection->connection.descriptor();
    if (fd >= 0) {
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    board_log_call(str("lid: tunnel ") + connection->Name + " " + why + "; reset with " +
                   str(static_cast<int>(connection->connection.pending_bytes()), 0) + " bytes still unsent");
    tcp_ports.erase(connection);
}

void close_tunnels_from(const str& address) {
    if (address.is_empty()) return;
    for (auto it = tcp_ports.begin(); it != tcp_ports.end();) {
        auto next = it;
        ++next;
        if (it->connection.local_address() == address) {
            if (!it->close) theSP.send_close(it->Name);
            reset_tunnel(it, "was connected from an address the interface no longer holds");
        }
        it = next;
    }
}

list_udp_port_entry::iterator find_udp_port(const str& name) { return find_named(udp_ports, name); }
list_tcp_port_entry::iterator find_tcp_port(const str& name) { return find_named(tcp_ports, name); }
list_tcp_socket_entry::iterator find_tcp_socket(const str& name) { return find_named(tcp_sockets, name); }

void tunnels_prepare_select(fd_set& read_set, fd_set& write_set, int& highest) {
    for (const udp_port_entry& entry : udp_ports) watch(entry.socket.descriptor(), read_set, highest);
    // While the application's connection is full, stream data waits in the
    // tunnels' sockets (the peers' windows close); its queue being written
    // wakes the loop again.
    const bool paused = thePort.has_output() && application_backlogged();
    for (const tcp_port_entry& entry : tcp_ports) {
        const int fd = entry.connection.descriptor();
        if (entry.flow && !paused) watch(fd, read_set, highest);
        if (entry.connection.has_output()) watch(fd, write_set, highest);
    }
    // A listener that holds its share is not watched: what arrives waits in
    // its backlog until one of its connections ends.
    for (const tcp_socket_entry& entry : tcp_sockets)
        if (below_share(entry)) watch(entry.listener.descriptor(), read_set, highest);
}

void tunnels_after_select(const fd_set& read_set, const fd_set& write_set) {
    serve_udp(read_set);
    serve_tcp_connections(read_set, write_set);
    serve_listeners(read_set);
}
