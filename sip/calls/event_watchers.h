// The parties subscribed to the phone's own event packages: the dialog
// state of a line and the www-control package. The intake matches their
// challenges by Call-ID.
#ifndef SIP_CALLS_EVENT_WATCHERS_H
#define SIP_CALLS_EVENT_WATCHERS_H

#include "foundation/list.h"
#include "foundation/str.h"

struct dialog_watcher {
    int line = -1;
    str call_id;
    int cseq = 0;  // CSeq of the last NOTIFY sent
};

struct www_control_watcher {
    str call_id;
    int cseq = 0;
};

using list_dialog_watcher = generic_list<dialog_watcher>;
using list_www_control_watcher = generic_list<www_control_watcher>;

#endif
