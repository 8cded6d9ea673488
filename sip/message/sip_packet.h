// One SIP request or response held as a value: the start line, the headers
// the stack works with as fields of their own, the Via, Route, Record-Route
// and Contact lists, every other header as a (name, value) pair, and the
// body. Received datagrams and stream messages are parsed into it; the user
// agent builds requests and answers with it; the transport prints it.
//
// Parsing never fails: whatever the text holds is stored as far as it goes,
// and a message that lacks a required part (From or To URI, Call-ID, CSeq
// number), whose CSeq number, Expires, Max-Forwards or status code fail
// their number tests, or whose Content-Length is negative or names more bytes
// than came carries `malformed`. The receive path answers such a message
// with 400 or drops it.
//
// Header names compare without regard to case everywhere. Operations that
// take a compact name match it as an alternative name; an empty compact name
// matches nothing.
#ifndef SIP_MESSAGE_SIP_PACKET_H
#define SIP_MESSAGE_SIP_PACKET_H

#include "foundation/header_field.h"
#include "foundation/list.h"
#include "foundation/str.h"
#include "sip/message/reply_route.h"
#include "sip/message/sip_address.h"


class sip_packet {
public:
    // The empty message.
    sip_packet();
    // A received message: the text is stored and parsed, then the message is
    // marked malformed when the From URI, the To URI, the CSeq number or the
    // Call-ID is empty.
    explicit sip_packet(const str& message_text);
    // A request (is_request 1) or response the stack builds. The method goes
    // into the CSeq method too; a response's method field is "SIP/2.0" and
    // its caller sets status and reason afterwards.
    sip_packet(int request, const sip_address& from_address, const sip_address& to_address, const str& call,
               const str& sequence, const str& method_name);

    // Parses `text` into the fields, without emptying them first.
    void parse();
    // Stores a new text and parses it (no malformed test of required parts).
    void set_text(const str& message_text);
    // The message text: start line, Via, Route, Record-Route, From, To,
    // Call-ID, CSeq, Max-Forwards, Contact, the other headers in order,
    // Expires, Content-Type, Content-Length, the empty line and the body.
    // The body is written only with a Content-Type; without one the
    // Content-Length is 0, so that a stream peer never waits for bytes that
    // do not come.
    str print() const;

    // Stores one header as parsing does: the headers with fields of their
    // own go there, every other one to `headers`.
    void parse_header(const str& name, const str& value);
    // Stores each "name: value" line of the text through parse_header, up to
    // the first empty line.
    void add_header_lines(const str& lines);

    // The value of the first header of that name; empty when there is none.
    str get_header(const str& name, const str& compact) const;
    // For every header of that name in order, the items of its value split
    // at the separator (quoted items stay whole), up to the first empty item
    // of that value.
    list_str get_headers(const str& name, const str& compact, char separator) const;
    // Copies of every header of that name, in order.
    list_header_field find_headers(const str& name, const str& compact) const;
    void delete_headers(const str& name, const str& compact);
    // Deletes every header of that name, then appends (name, value).
    void set_header(const str& name, const str& compact, const str& value);
    void set_headers(const str& name, const str& compact, const list_str& values);
    // Appends (name, value); nothing is deleted.
    void append_header(const str& name, const str& compact, const str& value);
    void add_headers(const str& name, const list_str& values);

    // Empties the text, start line, From, To, Call-ID, CSeq, Expires, the
    // lists, the other headers, Content-Type and body, the status, the
    // source and the reply route. The request flag, Max-Forwards, the flags, the route plan, the
    // branch and the line keep their values.
    void clear();

    // Whether `other` belongs to the same transaction (a retransmission).
    // Requests: Request-URI, number of Route entries, Call-ID, From and To
    // tags, CSeq number and method, method, number of Via values and the
    // branch of the top Via. Responses: status, Call-ID, CSeq method, number
    // of Via values, branch of the top Via and the From and To tags. A
    // message without Via matches nothing.
    bool same_transaction(const sip_packet& other) const;
    // An answer the stack made itself (local_answer), or any message that
    // came from no transport.
    bool is_local_answer() const { return local_answer || source_transport.is_empty(); }

    int is_request = 0;
    str text;
    str method;
    str uri;
    str version;  // third word of a parsed request line; never printed
    int status = 0;
    str reason;
    sip_address from;
    sip_address to;
    str call_id;
    str cseq;
    str cseq_method;
    str expires;
    str max_forwards;
    int malformed = 0;
    // A response the stack made itself and feeds to its own receive path;
    // never acknowledged.
    int local_answer = 0;
    // A route candidate (transport, host and port, and for a request that
    // follows another the name that one was routed by) the transport tries
    // first; see route_plan_to.
    str route_plan;
    // 1: the next hop comes from the Request-URI; 0: from the first Route.
    int hop_by_request_uri = 1;
    // 1: the identity's outbound proxy is not used.
    int no_outbound_proxy = 0;
    // 1: a request the phone sends because the other party of a call asked
    // for it (a PRACK, a NOTIFY about its REFER, the INVITE of a transfer it
    // asked for, the ACK and BYE of a dialog it forked that the phone ends
    // at once). Its records rank with that call's, below the phone's own
    // (sip::owner_of_sent). Set by the stack's builders, never read from a
    // message's text.
    int drawn_by_peer = 0;
    // 1: an INVITE of one of the phone's calls (sip::send_invite). A 2xx to
    // it that comes after the call ended and was let go is still
    // acknowledged and its dialog ended.
    int of_call = 0;
    // Challenges (401, 407) answered on the way to this request: the
    // request it was resent from counts one more than the one before it.
    // Set by the stack when it answers a challenge, never read from a
    // message's text.
    int challenges_answered = 0;
    // ";branch=..." of the top Via the transport adds.
    str branch;
    list_str via;
    list_sip_address route;
    list_sip_address record_route;
    list_sip_address contact;
    list_header_field headers;
    str content_type;
    str body;
    // The identity (0 to 6) the message belongs to; -1 for none.
    int line = -1;
    // Where a received message came from as the transport saw it: "udp",
    // "tcp" or "tls", and the datagram's source or the connection's peer.
    // Empty and 0 for a message the stack built. Only these answer "who
    // sent this": every host and port the message's text names (Via,
    // Contact, From) is what the sender chose to write.
    str source_transport;
    str source_host;
    int source_port = 0;
    // Where the answers go. A received request gets it from its source
    // when it arrives (sip::receive_packet); a response the stack builds
    // takes the one of the request it answers, beside that request's Via
    // list, and is routed by it alone. Empty for anything else: a response
    // without one is not sent, whatever its Via names.
    reply_route reply;
};

// Appends the comma-separated items of a header value (a comma inside double
// quotes does not split), each trimmed; the first empty item ends the list.
void split_comma_list(list_str& list, const str& value);

#endif
