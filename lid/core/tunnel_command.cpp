// The TUNNEL command, with which the application sets up, uses and closes
// its tunnels, and the daemon's tunnel messages: received datagrams and
// stream data, accepted, closed and refused connections.
#include "foundation/utils.h"
#include "lid/core/ctimestamp.h"
#include "lid/core/daemon_sockets.h"
#include "lid/core/lpcp.h"
#include "lid/core/tunnels.h"

namespace {

const str ok("200 Ok");
const str not_found("404 Not found");
const str bad_message("500 Bad Message");
const str already_setup("500 Already Setup");
const str not_implemented("503 Not implemented");

// The header block of a complete message (its request line included).
str head_of(const str& message) {
    const int h = utils::find_header_end_daemon(message);
    return h == 0 ? message : message.substr(0, h);
}

// The value of the first header of that name, without the white space
// around it; empty when there is none.
str header(const str& message, const char* name) {
    return head_of(message).get_record_content(str(name), ':', str::lws);
}

// A tunnel name goes back to the application on header lines: CR, LF or NUL
// in it would end such a line early or cut the message short for the
// reader.
bool fits_header(const str& value) {
    for (int i = 0; i < value.length(); i++)
        if (value[i] == '\r' || value[i] == '\n' || value[i] == 0) return false;
    return true;
}

// "host:port" split at the first ":"; a missing port reads as 0.
void split_at_colon(const str& text, str& host, int& port) {
    const int colon = text.find(str(":"));
    host = colon < 0 ? text : text.substr(0, colon);
    port = colon < 0 ? 0 : text.substr(colon + 1, -1).value();
}

void add_header(str& headers, const char* name, const str& value) {
    headers += name;
    headers += ": ";
    headers += value;
    headers += str::crlf;
}

// The Time header of events: the moment the message is built.
void add_time(str& headers) {
    ctimestamp::now();
    add_header(headers, "Time", utils::getdate(true));
}

void udp_command(LPCP& executor, const str& message, const str& operation) {
    const str name = header(message, "Name");
    if (operation == "SETUP") {
        if (!fits_header(name)) {
            executor.SendResponse(message, bad_message);
            return;
        }
        str group;
        int n = 0;
        split_at_colon(header(message, "Multicast"), group, n);
        udp_port_entry entry;
        entry.Name = name;
        // A socket that cannot be opened leaves a tunnel that never receives
        // and sends nothing.
        entry.socket.set_port(header(message, "Port").value(), group, n);
        udp_ports.push_back(entry);
        executor.SendResponse(message, ok);
    } else if (operation == "CLOSE") {
        const auto it = find_udp_port(name);
        if (it == udp_ports.end()) {
            executor.SendResponse(message, not_found);
            return;
        }
        udp_ports.erase(it);
        executor.SendResponse(message, ok);
    } else if (operation == "PDU") {
        const auto it = find_udp_port(name);
        str host;
        int port = 0;
        split_at_colon(header(message, "Remote"), host, port);
        const str body = utils::get_body_daemon(message);
        if (it == udp_ports.end() || host.is_empty() || body.is_empty() || port <= 0) {
            executor.SendResponse(message, not_found);
            return;
        }
        // A destination that cannot be resolved, or a datagram the socket
        // does not take, is not sent; the request is answered all the same.
        if (it->socket.set_destination(port, host) && it->socket.send_pdu(body))
            it->sent.note(it->socket.destination_address(), port, body);
        executor.SendResponse(message, ok);
    } else {
        executor.SendResponse(message, not_implemented);
    }
}

// SETUP without Remote: a listener of that name.
void tcp_listen(LPCP& executor, const str& message, const str& name) {
    if (find_tcp_socket(name) != tcp_sockets.end()) {
        executor.SendResponse(message, already_setup);
        return;
    }
    tcp_socket_entry entry;
    entry.Name = name;
    // A listener that cannot listen is kept all the same, until TCP CLOSE.
    const int port = header(message, "Port").value();
    if (port >= 0 && port <= 65535) entry.listener.set_port(port);
    tcp_sockets.push_back(entry);
    executor.SendResponse(message, ok);
}

// SETUP with Remote: an outgoing connection of that name. The reply tells
// the application the connection's local port (0 without a socket).
void tcp_connect(LPCP& executor, const str& message, const str& name, const str& remote) {
    if (find_tcp_port(name) != tcp_ports.end()) {
        executor.SendResponse(message, already_setup);
        return;
    }
    str host;
    int port = 0;
    split_at_colon(remote, host, port);
    tcp_port_entry entry;
    entry.Name = name;
    entry.flow = 1;
    // A connection that cannot be started stays without socket until TCP
    // CLOSE removes it.
    entry.connection.connect(host, port);
    tcp_ports.push_back(entry);

    str reply("LPCP/1.1 200 Ok\r\n");
    reply += head_of(message).get_records(str("CSeq"), ':', str::lws);
    add_header(reply, "Local-Port", str(entry.connection.local_port(), 0));
    reply += str::crlf;
    thePort.append_pdu(reply);
}

void tcp_command(LPCP& executor, const str& message, const str& operation) {
    const str name = header(message, "Name");
    if (operation == "SETUP" || operation == "RSETUP") {
        if (!fits_header(name)) {
            executor.SendResponse(message, bad_message);
            return;
        }
        const str remote = header(message, "Remote");
        if (remote.is_empty())
            tcp_listen(executor, message, name);
        else
            tcp_connect(executor, message, name, remote);
    } else if (operation == "CLOSE") {
        const auto connection = find_tcp_port(name);
        if (connection != tcp_ports.end()) {
            // Output still queued leaves first; the tunnel goes after it.
            close_tunnel(connection);
            executor.SendResponse(message, ok);
            return;
        }
        const auto listener = find_tcp_socket(name);
        if (listener == tcp_sockets.end()) {
            executor.SendResponse(message, not_found);
            return;
        }
        tcp_sockets.erase(listener);
        executor.SendResponse(message, ok);
    } else if (operation == "PDU") {
        const auto it = find_tcp_port(name);
        if (it == tcp_ports.end()) {
            executor.SendResponse(message, bad_message);
            return;
        }
        // A peer that does not read while the application goes on writing
        // fills the connection's queue to its bound: the stream cannot go on
        // without a gap, so the tunnel is reset and the application told.
        const str body = utils::get_body_daemon(message);
        // So does one whose host holds the most output of all when the
        // tunnels together reach their bound. Output for a connection
        // without a socket is dropped (and answered): it makes no room.
        const bool fits = it->connection.descriptor() < 0 ||
                          (body.length() <= max_tunnel_output - it->connection.queued_bytes() &&
                           make_room_for_output(it, body.length()));
        if (!(fits && it->connection.append_pdu(body)) && it->connection.descriptor() >= 0) {
            executor.SendResponse(message, bad_message);
            executor.send_close(it->Name);
            reset_tunnel(it, "has more output than its peer takes");
            return;
        }
        executor.SendResponse(message, ok);
    } else if (operation == "FLOW") {
        const auto it = find_tcp_port(name);
        if (it == tcp_ports.end()) {
            executor.SendResponse(message, not_found);
            return;
        }
        it->flow = header(message, "Active") == "false" ? 0 : 1;
        executor.SendResponse(message, ok);
    } else {
        executor.SendResponse(message, bad_message);
    }
}

}  // namespace

void LPCP::lpcp_tunnel_command(const str& message) {
    const str protocol = message.get_field(1, ' ');
    const str operation = message.get_field(2, ' ');
    if (protocol == "UDP")
        udp_command(*this, message, operation);
    else if (protocol == "TCP")
        tcp_command(*this, message, operation);
    else
        SendResponse(message, not_implemented);
}

void LPCP::udp_pdu(const str& name, const str& data, const str& host) {
    str headers;
    add_header(headers, "Name", name);
    add_header(headers, "Host", host);
    add_time(headers);
    send_message(str("TUNNEL UDP PDU LPCP/1.1"), headers, &data);
}

void LPCP::udp_error(const str& name, const str& body, const str& remote, const str& quoted, const str& quote) {
    str headers;
    add_header(headers, "Name", name);
    add_header(headers, "Remote", remote);
    add_header(headers, "Quoted", quoted);
    if (!quote.is_empty()) {
        // On one header line: the encoder breaks its lines after 54 bytes
        // of input, so it is given no more at a time.
        constexpr int line_bytes = 54;
        str encoded;
        for (int at = 0; at < quote.length(); at += line_bytes)
            encoded += utils::base64_encode(quote.substr(at, line_bytes));
        add_header(headers, "Quote", encoded);
    }
    send_message(str("TUNNEL UDP ICMP LPCP/1.1"), headers, &body);
}

void LPCP::send_accept(const str& listener_name, const str& remote, int number) {
    str headers;
    add_header(headers, "Name", listener_name + " " + str(number, 0));
    add_header(headers, "Remote", remote);
    send_message(str("TUNNEL TCP ACCEPT LPCP/1.1"), headers);
}

bool LPCP::tcp_pdu(const str& name, const str& data) {
    str headers;
    add_header(headers, "Name", name);
    add_time(headers);
    const long long dropped = thePort.dropped_bytes();
    send_message(str("TUNNEL TCP PDU LPCP/1.1"), headers, &data);
    // Without a connection to the application every message is dropped;
    // with one, only a full queue drops.
    return thePort.descriptor() < 0 || thePort.dropped_bytes() == dropped;
}

void LPCP::send_close(const str& name) {
    str headers;
    add_header(headers, "Name", name);
    send_message(str("TUNNEL TCP CLOSE LPCP/1.1"), headers);
}

void LPCP::tcp_connrefused(const str& name, const str& remote) {
    str message("TUNNEL TCP CONN_REFUSED LPCP/1.1\r\n");
    add_header(message, "Name", name);
    add_header(message, "Remote", remote);
    add_time(message);
    add_header(message, "Content-Length", str(0, 0));
    message += str::crlf;
    thePort.append_pdu(message);
}
