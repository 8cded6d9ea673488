#ifndef SIP_AGENT_REGISTRATION_H
#define SIP_AGENT_REGISTRATION_H

#include "foundation/str.h"

// One of the seven identities (lines) of the SIP user agent: what the
// intake needs to recognise the answers to the line's REGISTER and PUBLISH
// requests.
class registration {
public:
    str line_id;  // 8 random characters, made at the first registration
    str gruu;     // the registrar's GRUU for this line, when offered
    str register_call_id;
    int register_cseq = 0;
    str presence_call_id;  // presence PUBLISH
    int presence_cseq = 0;
    str number_guessing_call_id;
    str proxy_config_call_id;
};

#endif
