// TEMPORARY stand-ins until the SDP code is merged.
#include "sip/agent/sip.h"
int sip::process_sdp(sip_connection&) { return 1; }
void sip::build_sdp(sip_connection&) {}
void sip::next_sdp_version(sip_connection&) {}
void sip::send_cancel(sip_connection&) {}
void sip::send_info(sip_connection&, const str&, const str&) {}
