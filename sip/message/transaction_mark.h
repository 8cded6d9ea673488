// What tells the messages of one transaction from those of another, taken
// out of a message: the retransmission filter keeps this of every message it
// received instead of the parsed message, a small part of its size.
#ifndef SIP_MESSAGE_TRANSACTION_MARK_H
#define SIP_MESSAGE_TRANSACTION_MARK_H

#include "foundation/str.h"

class sip_packet;

class transaction_mark {
public:
    transaction_mark() = default;
    // The parts of the message. With `own` they are copied into one buffer
    // of the mark's own, so that a kept mark does not hold on to the
    // message's text; without, they share it.
    transaction_mark(const sip_packet& message, bool own);

    // Whether both are of the same transaction (a retransmission).
    // Requests: Request-URI, number of Route entries, Call-ID, From and To
    // tags, CSeq number and method, method, number of Via values and the
    // branch of the top Via. Responses: status, Call-ID, CSeq method, number
    // of Via values, branch of the top Via and the From and To tags. A
    // message without Via matches nothing.
    bool same_transaction(const transaction_mark& other) const;

    int is_request = 0;
    int status = 0;
    int routes = 0;
    int vias = 0;
    str method;
    str uri;
    str call_id;
    str from_tag;
    str to_tag;
    str cseq;
    str cseq_method;
    // The branch parameter of the top Via; for a response also as its
    // comparison reads it (among the parameters after the first ';').
    str branch;
    str response_branch;
};

#endif
