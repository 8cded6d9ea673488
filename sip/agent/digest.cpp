// Answers to authentication challenges. The phone holds no credentials to
// answer with yet: every challenge goes to the owner as "CHALLENGE".
#include "sip/agent/sip.h"

int sip::answer_challenge(const sip_packet&, const sip_packet&, int&) { return 0; }
