// Presence publication of the identities.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

void sip::receive_presence_publish_response(const sip_packet& response, int line) {
    debug_log(5, "Presence PUBLISH answer %d for line %d\n", response.status, line);
}
