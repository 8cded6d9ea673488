#include "sip/calls/sip_agent.h"

void sip_agent::init() { nat_mode = 2; }

void sip_agent::on_lpcp(const str&) {}

int sip_agent::command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                       const str& a6) {
    sip::command(word, a1, a2, a3, a4, a5, a6);
    return 1;
}
