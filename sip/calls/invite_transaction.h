// What a request received in a call writes into the call before its handler
// runs, and which an INVITE within the call may leave only once it is taken:
// the INVITE transaction that the phone's answers to the call's INVITE and
// the CANCEL check read (its CSeq number, Via list and where its answers
// go), the last request's CSeq, Via list and source, and the Record-Route
// list the answers carry. Kept before an INVITE within a call is handled
// and put back when that INVITE is refused, so that its refusal, answered
// with its own Via, route and CSeq, leaves the call's own INVITE to its
// caller.
#ifndef SIP_CALLS_INVITE_TRANSACTION_H
#define SIP_CALLS_INVITE_TRANSACTION_H

#include "foundation/str.h"
#include "sip/calls/sip_connection.h"

struct invite_transaction {
    int invite_cseq = 0;
    int remote_cseq = 0;
    list_str invite_via;
    reply_route invite_reply;
    list_str request_via;
    reply_route request_reply;
    list_sip_address record_route;

    static invite_transaction of(const sip_connection& call) {
        invite_transaction t;
        t.invite_cseq = call.invite_cseq;
        t.remote_cseq = call.remote_cseq;
        t.invite_via = call.invite_via;
        t.invite_reply = call.invite_reply;
        t.request_via = call.request_via;
        t.request_reply = call.request_reply;
        t.record_route = call.record_route;
        return t;
    }
    void restore(sip_connection& call) const {
        call.invite_cseq = invite_cseq;
        call.remote_cseq = remote_cseq;
        call.invite_via = invite_via;
        call.invite_reply = invite_reply;
        call.request_via = request_via;
        call.request_reply = request_reply;
        call.record_route = record_route;
    }
};

#endif
