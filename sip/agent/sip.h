#ifndef SIP_AGENT_SIP_H
#define SIP_AGENT_SIP_H

#include "foundation/str.h"
#include "sip/agent/registration.h"

// The SIP user agent of one phone.
class sip {
public:
    static constexpr int line_count = 7;

    // The command entry of the stack; words it does not know are ignored.
    void command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                 const str& a6);

    registration registrations[line_count];
};

#endif
