// One SUBSCRIBE dialog of the phone's own (message waiting, dialog state,
// presence, configuration). The intake matches answers and challenges to it
// by Call-ID; the event packages fill in the rest.
#ifndef SIP_CALLS_SUBSCRIPTION_H
#define SIP_CALLS_SUBSCRIPTION_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "sip/message/sip_address.h"

struct subscription {
    int id = 0;
    int line = -1;
    str call_id;
    sip_address to;  // the subscription dialog's remote address, tag included
    int cseq = 0;    // CSeq of the last SUBSCRIBE sent
};

using list_subscription = generic_list<subscription>;

#endif
