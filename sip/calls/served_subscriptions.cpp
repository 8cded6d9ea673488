// Subscriptions that peers make to the phone's own event packages, and the
// answers to the phone's other PUBLISH requests. No package is served yet:
// a SUBSCRIBE is refused as for an unknown event package.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

void sip::receive_subscribe_request(const sip_packet& request) {
    answer_request(request, str("SIP/2.0 489 Bad Event"));
}

void sip::receive_number_guessing_response(const sip_packet& response, int line) {
    debug_log(5, "Number-guessing PUBLISH answer %d for line %d\n", response.status, line);
}

void sip::receive_proxy_config_response(const sip_packet& response, int line) {
    debug_log(5, "Proxy-config PUBLISH answer %d for line %d\n", response.status, line);
}
