// Media of a call from the offer and answer. Calls carry no media yet.
#include "sip/agent/sip.h"

void sip::apply_media(sip_connection&, int) {}

void sip::prepare_local_sdp(sip_connection&) {}
