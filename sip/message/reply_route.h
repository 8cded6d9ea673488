// Where the answers to a received request go. It is fixed once, when the
// request arrives, from what the transport saw (the datagram's source or
// the connection's peer), and travels beside the Via list to every answer
// built for the request, at once or later from the call record. The Via is
// never read back for it: the sender's text can choose at most a port on
// its own host (the sent-by port, and over UDP its rport asks for the source
// port instead).
#ifndef SIP_MESSAGE_REPLY_ROUTE_H
#define SIP_MESSAGE_REPLY_ROUTE_H

#include "foundation/str.h"

struct reply_route {
    // "udp", "tcp" or "tls"; empty for none: a response that carries no
    // route is not sent.
    str transport;
    str host;  // the request's source
    // Over UDP the port answers go to: the source port when the request's
    // top Via holds rport, else its sent-by port. Over TCP and TLS the peer
    // port of the connection the request came on, which answers take while
    // it is open.
    int port = 0;
    // Over TCP and TLS: the sent-by port, where a new connection to the
    // source host goes once that connection is closed; 0 over UDP.
    int new_connection_port = 0;

    bool is_empty() const { return transport.is_empty(); }
};

// The route of the answers to a request that came by `transport` ("udp",
// "tcp" or "tls") from host:port with that top Via. A top Via that breaks
// the grammar (split_via) names no port: answers go back to the source port.
reply_route reply_route_to(const str& transport, const str& host, int port, const str& top_via);

#endif
