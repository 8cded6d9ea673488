// The parties subscribed to the phone's own event packages: the dialog
// state of a line and the www-control package (sip/calls/
// served_subscriptions.cpp). A watcher is made by its first SUBSCRIBE,
// refreshed by later ones of the same Call-ID, and removed when its expiry
// timer fires. The intake matches challenges to our NOTIFYs by Call-ID.
// Both lists are bounded: a SUBSCRIBE past the bound is answered 503.
#ifndef SIP_CALLS_EVENT_WATCHERS_H
#define SIP_CALLS_EVENT_WATCHERS_H

#include <cstddef>

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "sip/message/sip_address.h"

struct dialog_watcher {
    int id = 0;           // the expiry timer finds the watcher by it
    str call_id;
    int line = -1;        // the line watched
    sip_address local;    // our side, with our tag: From of every NOTIFY
    sip_address remote;   // the subscriber: To of every NOTIFY
    sip_address remote_target;  // first Contact of the last SUBSCRIBE
    list_sip_address route_set; // its Record-Route entries
    int version = 0;      // of the next document
    int cseq = 0;         // CSeq of the last NOTIFY sent
    int is_new = 1;       // no document sent yet
    size_t subscribe_bytes = 0;  // the length of its last SUBSCRIBE, which its fields hold on to
    timeout expiry_timer; // sip::dialog_watcher_expired (the sip, the id)
};

struct www_control_watcher {
    int id = 0;
    str call_id;
    int line = -1;
    sip_address local;
    sip_address remote;
    sip_address remote_target;
    list_sip_address route_set;
    int cseq = 0;
    size_t subscribe_bytes = 0;  // as for dialog_watcher
    timeout expiry_timer;  // sip::www_control_watcher_expired (the sip, the id)
};

using list_dialog_watcher = generic_list<dialog_watcher>;
using list_www_control_watcher = generic_list<www_control_watcher>;

constexpr int max_dialog_watchers = 64;
constexpr int max_www_control_watchers = 16;
// What the SUBSCRIBEs of both lists' watchers hold together at most (the
// watcher's fields are pieces of its SUBSCRIBE); past it a new watcher is
// refused 503 as past the count, while known watchers refresh. 80 SUBSCRIBEs
// of 32 KiB would hold 2.5 MB: the bound is near that, so that a few large
// SUBSCRIBEs cannot shut out the watchers the counts leave room for, and
// binds on SUBSCRIBEs larger than that (the largest datagrams, and TCP). Of usual sizes they stay far below, bounded by the counts.
constexpr size_t max_watcher_bytes = 2 * 1024 * 1024;
// Longest subscription the phone grants, in seconds; longer Expires values
// are cut to it (the timers count milliseconds in 32 bits).
constexpr int max_watcher_expiry = 86400;

#endif
