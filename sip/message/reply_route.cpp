/*
 * Chooses the ports for answering a request; the host is always the caller's, never the Via's.
 */
#include "sip/message/reply_route.h"

#include "sip/message/via_value.h"

reply_route reply_route_to(const str& transport, const str& host, int port, const str& top_via) {
    reply_route route;
    route.transport = transport;
    route.host = host;
    via_parts top;
    const bool readable = split_via(top_via, top);
    if (transport == "udp") {
        route.port = !readable || has_via_param(top_via, str("rport")) ? port : sent_by_port(top, transport);
    } else {
        route.port = port;
        // An empty via_parts stands in for an unreadable Via, so nothing from a failed split is
        // used.
        route.new_connection_port = readable ? sent_by_port(top, transport) : sent_by_port(via_parts(), transport);
    }
    return route;
}
