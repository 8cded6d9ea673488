#ifndef SIP_CALLS_SIP_AGENT_H
#define SIP_CALLS_SIP_AGENT_H

#include "foundation/str.h"
#include "sip/agent/sip.h"

// Binds the SIP stack of a phone to its daemon and its user interface.
class sip_agent : public sip {
public:
    void init();
    // Every complete LPCP message of the phone, requests and replies alike.
    void on_lpcp(const str& message);
    int command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                const str& a6);

    int sip_port_number = 5060;
    int rtp_port_start = 10000;
    int nat_mode = 2;
};

#endif
