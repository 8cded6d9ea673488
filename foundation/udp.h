// UDP sockets of the device daemon (tunnels, DHCP, RTP and RTCP). A `udp` is
// a handle on a shared record: copies share the socket, which is shut down
// and closed when the last handle goes. The socket never blocks: receives are
// made after `select` has reported it, sends that the socket cannot take at
// once are dropped.
#ifndef FOUNDATION_UDP_H
#define FOUNDATION_UDP_H

#include <memory>
#include <netinet/in.h>

#include "foundation/str.h"

class udp {
public:
    // Receive buffer of `get_pdu`(from): any datagram UDP carries over IPv4
    // (at most 65,507 bytes) fits whole. A smaller buffer dropped answers
    // that list many bindings or targets (a registrar's 200 naming every
    // device of the account, a 3xx of thousands of Contacts) without a
    // word, and their transactions ran to their time-outs. What peers make
    // the application keep is bounded by its stores' byte budgets, not by
    // this size.
    static constexpr int receive_size = 65536;

    // A handle on a new record without a socket.
    udp();

    // Shuts the socket down for reading and closes it; the record stays and
    // the socket can be opened again with `set_port`.
    void close();

    // Opens the socket on the local port (0: any free port), closing an open
    // one first. With a group address, joins that multicast group on any
    // interface and sends multicast through the default interface; `n` is
    // only the port part of the group's address. False for a port above
    // 65535 or below 0 and on any failure; the socket is then closed unless
    // only the multicast set-up failed.
    bool set_port(int port, const str& group = str(), int n = 0);

    // One datagram into the caller's buffer: `received` is its length, 0 on
    // any error, when nothing waits, and when the datagram was longer than
    // the buffer (it is dropped whole). An error other than "would block" or
    // "connection refused" (an ICMP report of an earlier send) closes the
    // socket.
    void get_pdu(unsigned char* buffer, int length, int& received, sockaddr_in& from);
    // One datagram as text; empty when nothing was received.
    str get_pdu(sockaddr_in& from);

    // An IPv4 socket address of the port and host: an empty host is the any
    // address, a numeric host is taken as it stands, any other name is looked
    // up (IPv4, first address). When the lookup fails, or the port lies
    // outside 0 to 65535, the port is set to 0 and the result is false.
    static bool conv(int port, const str& host, sockaddr_in& out);

    // Where `send_pdu` sends; false when the destination cannot be built
    // (nothing is sent until a valid one is set).
    bool set_destination(int port, const str& host);
    // The port and host as last given to `set_destination`.
    void get_destination(int& port, str& host) const;
    // The dotted IPv4 address `send_pdu` sends to, as the host was
    // resolved; empty without a valid destination.
    str destination_address() const;

    // One non-blocking send to the destination; false without sending when
    // there is no valid destination or no socket; true when every byte was
    // taken.
    bool send_pdu(const unsigned char* data, int length);
    bool send_pdu(const str& data);

    // The local port; 0 without a socket or when it cannot be read.
    int get_port() const;
    // Sets the IP type-of-service byte; the result of setsockopt.
    int set_tos(unsigned char tos);

    // The socket for `select`; -1 when closed.
    int descriptor() const;

private:
    struct socket_reference;
    std::shared_ptr<socket_reference> ref;
};

#endif
