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

    // The phone's own addresses, from the settings of the current phone (all
    // empty without one): the setting ip_adr, with ':' and the SIP port to
    // announce (network_id_port when use_nw_port is on and that port is not
    // 0, else 5060); the public address ip_adr2 (with ':' and sip_port2)
    // when NAT traversal found one, else the local address; and the setting
    // user_transport of identity line + 1 (empty outside lines 0 to 6).
    str local_address(int with_port) const;
    str contact_address(int with_port) const;
    str line_transport(int line) const;

    registration registrations[line_count];
};

#endif
