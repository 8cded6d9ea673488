// A Via value taken apart: its sent protocol, its sent-by and the text of its
// parameters. Every reader and writer of Via values in the stack splits them
// here (the receive path that fills in received and rport, the readers of
// Via parameters, the stream path that puts its local port into its own
// Via), so that none of them reads a value another way than it was written.
// Where answers go is not read from here: a received request carries its
// source (sip_packet::reply), and the Via can only choose a port on that
// host.
#ifndef SIP_MESSAGE_VIA_VALUE_H
#define SIP_MESSAGE_VIA_VALUE_H

#include "foundation/str.h"

struct via_parts {
    // "SIP/2.0/UDP": the three tokens, without the blanks that may stand
    // around their slashes.
    str protocol;
    str transport;  // the third token as written ("UDP", "TCP", "TLS"...)
    str host;       // the sent-by host; an IPv6 reference keeps its brackets
    str port;       // the sent-by port as written; empty when none is
    // The text after the value's first ';' (neither the protocol nor the
    // sent-by holds one); empty when there is none. Read it with
    // via_param_reader.
    str params;
    bool has_params = false;
};

// Splits a Via value (sent-protocol LWS sent-by *(SEMI via-params)). True
// when the value keeps to that grammar before its parameters: three tokens
// joined by '/' (blanks and tabs around the slashes allowed), whitespace, a
// host (a name, an IPv4 address or an IPv6 reference in brackets) with an
// optional port of at most five digits from 1 to 65535, then nothing but
// whitespace before the first ';' or the end. The parts are filled as far
// as they go either way, `params` always.
bool split_via(const str& via, via_parts& parts);

// The sent-by with its port, as it is written back: host, and ':' and the
// port when one was written.
str sent_by_text(const via_parts& parts);

// The port a sent-by names: its own, else the default of the transport the
// request came by (5061 for "tls", 5060 otherwise).
int sent_by_port(const via_parts& parts, const str& transport);

// Whether the parameters hold one of that name (case ignored), with or
// without a value, as via_param_reader reads them.
bool has_via_param(const str& via, const str& name);

#endif
