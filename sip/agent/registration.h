#ifndef SIP_AGENT_REGISTRATION_H
#define SIP_AGENT_REGISTRATION_H

#include "foundation/str.h"

// One of the seven identities (lines) of the SIP user agent.
class registration {
public:
    str line_id;  // 8 random characters, made at the first registration
    str gruu;     // the registrar's GRUU for this line, when offered
};

#endif
