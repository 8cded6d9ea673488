#include "lid/core/tunnels.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "foundation/utils.h"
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

str next_cseq() { return str(LPCP::cseq++, 0); }

// The daemon's own tunnel messages, queued on the LPCP connection.
void send_udp_pdu(const str& name, const str& data, const str& host) {
    thePort.append_pdu(str("TUNNEL UDP PDU LPCP/1.1\r\nName: ") + name + "\r\nHost: " + host +
                       "\r\nTime: " + utils::getdate(true) + "\r\nCSeq: " + next_cseq() +
                       "\r\nContent-Length: " + str(data.length(), 0) + "\r\n\r\n" + data);
}

void send_accept(const str& listener_name, const str& remote, int number) {
    thePort.append_pdu(str("TUNNEL TCP ACCEPT LPCP/1.1\r\nName: ") + listener_name + " " + str(number, 0) +
                       "\r\nRemote: " + remote + "\r\nCSeq: " + next_cseq() + "\r\n\r\n");
}

void send_tcp_pdu(const str& name, const str& data) {
    thePort.append_pdu(str("TUNNEL TCP PDU LPCP/1.1\r\nName: ") + name + "\r\nTime: " + utils::getdate(true) +
                       "\r\nCSeq: " + next_cseq() + "\r\nContent-Length: " + str(data.length(), 0) +
                       "\r\n\r\n" + data);
}

void send_close(const str& name) {
    thePort.append_pdu(str("TUNNEL TCP CLOSE LPCP/1.1\r\nName: ") + name + "\r\nCSeq: " + next_cseq() +
                       "\r\n\r\n");
}

// Carries no CSeq and leaves the counter as it is.
void send_connrefused(const str& name, const str& remote) {
    thePort.append_pdu(str("TUNNEL TCP CONN_REFUSED LPCP/1.1\r\nName: ") + name + "\r\nRemote: " + remote +
                       "\r\nTime: " + utils::getdate(true) + "\r\nContent-Length: 0\r\n\r\n");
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
        if (!data.is_empty()) send_udp_pdu(entry.Name, data, dotted(from));
    }
}

// Serves the connections in list order; a removal ends the walk.
void serve_tcp_connections(const fd_set& read_set, const fd_set& write_set) {
    for (list_tcp_port_entry::iterator it = tcp_ports.begin(); it != tcp_ports.end(); ++it) {
        tcp_port_entry& entry = *it;
        const int fd = entry.connection.descriptor();
        if (entry.flow && ready(fd, read_set)) {
            const str data = entry.connection.get_pdu();
            if (data.is_empty()) {
                send_close(entry.Name);
                tcp_ports.erase(it);
                return;
            }
            send_tcp_pdu(entry.Name, data);
        }
        if (ready(fd, write_set)) {
            if (entry.connection.check_error()) {
                send_connrefused(entry.Name, entry.connection.remote());
                tcp_ports.erase(it);
                return;
            }
            entry.connection.send_pdu(str());
            if (entry.close && !entry.connection.has_output()) {
                tcp_ports.erase(it);
                return;
            }
        }
    }
}

void serve_listeners(const fd_set& read_set) {
    for (tcp_socket_entry& listener : tcp_sockets) {
        if (!ready(listener.listener.descriptor(), read_set)) continue;
        tcp_port_entry entry;
        entry.connection = tcp::connection(listener.listener, tcp::mode::queued);
        const int number = accepted_connections++;
        entry.Name = listener.Name + " " + str(number, 0);
        entry.flow = 1;
        const str remote = entry.connection.remote();
        tcp_ports.push_back(entry);
        send_accept(listener.Name, remote, number);
        return;
    }
}

}  // namespace

void tunnels_prepare_select(fd_set& read_set, fd_set& write_set, int& highest) {
    for (const udp_port_entry& entry : udp_ports) watch(entry.socket.descriptor(), read_set, highest);
    for (const tcp_port_entry& entry : tcp_ports) {
        const int fd = entry.connection.descriptor();
        if (entry.flow) watch(fd, read_set, highest);
        if (entry.connection.has_output()) watch(fd, write_set, highest);
    }
    for (const tcp_socket_entry& entry : tcp_sockets) watch(entry.listener.descriptor(), read_set, highest);
}

void tunnels_after_select(const fd_set& read_set, const fd_set& write_set) {
    serve_udp(read_set);
    serve_tcp_connections(read_set, write_set);
    serve_listeners(read_set);
}
