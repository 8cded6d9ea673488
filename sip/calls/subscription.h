// One SUBSCRIBE dialog that the phone holds as a subscriber: message
// waiting, the provisioning package, the dialog state of a watched party or
// a presence. The record is put at the front of `sip::subscriptions` by its
// owner (sip/calls/subscriptions.cpp, dialog_info.cpp, presence.cpp) and
// stays until that owner ends it; a failing subscription stays and is sent
// again by its timer. The intake matches answers and challenges to it by
// Call-ID.
#ifndef SIP_CALLS_SUBSCRIPTION_H
#define SIP_CALLS_SUBSCRIPTION_H

#include <cstdint>

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "sip/message/sip_address.h"

struct subscription {
    int id = 0;          // from sip::next_subscription_id; the timer finds the record by it
    str key;             // the owner's key ("mwi" and the line, a DIALOG key); may be empty
    str call_id;
    sip_address local;   // From: the identity's address with our tag, kept for the record's life
    sip_address remote;  // To: receives the notifier's tag from a 2xx answer
    sip_address target;  // its URI is the Request-URI
    str event;           // Event header; none when empty
    str accept;          // Accept header; none when empty
    int cseq = 0;        // CSeq of the last SUBSCRIBE sent
    int expires = 3600;  // seconds asked for
    int line = -1;
    timeout refresh_timer;  // sip::subscribe_refresh_timeout (the sip, the id)
    int active = 0;         // 1 after a 2xx, 0 after a final failure
    int64_t lapses_ms = 0;  // clock_now_ms at which the last 2xx's grant runs out
    int in_dialog = 0;      // the last SUBSCRIBE sent carried the notifier's tag
    // clock_now_ms at which the notifier's end of a dialog (a 481, a NOTIFY
    // that ends it, the line's registration taken up again) last made or
    // planned a new one; 0: none yet. They come no closer than
    // min_refresh_seconds.
    int64_t restarted_ms = 0;
    // Granted, and kept since: by refreshes, and by the new dialog the
    // phone starts for a grant that ran out before its refresh. A failure
    // and a notifier's end clear it. A 2xx that finds it clear is the
    // subscription's first grant (the provisioning package fetches then).
    int held = 0;
    // What the message-summary NOTIFYs of the dialog named, for the owner
    // to forget when the dialog ends: the From of the last one, printed,
    // and the account its waiting messages were filed under.
    str notified_from;
    str notified_account;
};

using list_subscription = generic_list<subscription>;

// Seconds after a 2xx at which a subscription of `expires` seconds is
// refreshed: seven tenths of short ones, a minute early for the others.
inline int subscription_refresh_seconds(int expires) { return expires <= 600 ? expires * 7 / 10 : expires - 60; }

// Bound of the phone's own subscriptions (each is a command of the owner).
constexpr int max_subscriptions = 128;

#endif
