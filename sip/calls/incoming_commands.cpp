// The commands on calls the phone takes: answering, ringing, refusing,
// redirecting, and the in-call extras (INFO, client matter codes, music on
// hold, the RTP port). The phone takes no calls of its own yet: these are
// the least forms, which do nothing.
#include "sip/agent/sip.h"

void sip::accept(const str&) {}
void sip::progress(const str&) {}
void sip::ack(const str&, const str&, int) {}
void sip::reject(const str&, const str&) {}
void sip::busy(const str&) {}
void sip::service_unavailable(const str&) {}
void sip::redirect(const str&, const str&, const str&) {}
void sip::send_info_body(const str&, const str&, const str&) {}
void sip::cmc(const str&, const str&, const str&) {}
void sip::moh(const str&, const str&, const str&) {}
void sip::set_rtp(const str&, int, int) {}
