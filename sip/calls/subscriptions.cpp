// The phone's own subscriptions and the requests that arrive outside any
// dialog with an event body (NOTIFY, MESSAGE, INFO). No event package is
// read yet: a NOTIFY is refused as for an unknown package, MESSAGE and INFO
// as methods not implemented.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

void sip::receive_notify(const sip_packet& request) {
    answer_request(request, request.method == "NOTIFY" ? str("SIP/2.0 489 Bad Event")
                                                       : str("SIP/2.0 501 Not Implemented"));
}

void sip::receive_subscribe_response(const sip_packet& response, subscription& record) {
    debug_log(5, "SUBSCRIBE answer %d for subscription %d\n", response.status, record.id);
}
