// What NOTIFY requests told the phone about other parties: the dialog-info
// documents of the watched parties (busy lamps, pick-up, call completion)
// and the presence dialogs that delivered a document. Both are kept per
// subscription dialog (Call-ID) and go with their subscription; both are
// bounded, since their contents come from the network.
#ifndef SIP_CALLS_EVENT_DOCUMENTS_H
#define SIP_CALLS_EVENT_DOCUMENTS_H

#include "foundation/list.h"
#include "foundation/str.h"

// One element "dialog" of a received dialog-info document.
struct dialog_entry {
    str id;
    str notifier_tag;    // From tag of the NOTIFY that brought it
    str state;           // content of "state"
    str local_tag;
    str remote_tag;
    str remote_target;   // uri of remote/target, else the old remote-uri attribute
    str direction;       // "initiator", "recipient" or empty
    str call_id;
    str local_identity;  // "display" <uri> of local/identity
    str remote_identity;
};
using list_dialog_entry = generic_list<dialog_entry>;

// The dialogs one subscription has reported, in the order first seen.
struct dialog_document {
    str call_id;  // of the subscription dialog
    str key;      // the subscription's key: the watched party for the owner
    list_dialog_entry entries;
    // Version of the last document taken, and the From tag of its NOTIFY:
    // an older or repeated version of the same notifier is not taken.
    int version = -1;
    str version_tag;
};
using list_dialog_document = generic_list<dialog_document>;

// A presence subscription dialog that has delivered a NOTIFY.
struct presence_tuple {
    str call_id;
};
using list_presence_tuple = generic_list<presence_tuple>;

// Bounds: dialogs kept per document (a monitored phone has a handful of
// calls), documents and presence dialogs (one per subscription at most).
constexpr int max_dialog_entries = 32;
constexpr int max_dialog_documents = 128;
constexpr int max_presence_tuples = 128;

// Merges one received dialog-info body into the document: a full document
// ("state" full) first drops the entries of the same notifier tag; each
// element "dialog" replaces the entry of the same id, or removes it when
// terminated, or is appended (past max_dialog_entries it is dropped with a
// log line). A body that is not a dialog-info document, or whose version
// is not above the last one taken from the same notifier (a reordered or
// repeated NOTIFY), changes nothing. Returns 1 when the body was taken.
int merge_dialog_info(dialog_document& document, const str& body, const str& notifier_tag);

// The summary of a document for the owner, from its entries in order.
struct dialog_summary {
    str state = "idle";  // "idle", "ringing" or "talking"
    int pickup_count = 0;
    str chosen_remote;   // caller of the call to pick up
    str chosen_local;    // the monitored party
};
// own_uri is the URI of the line's identity; with has_purpose set, dialogs
// whose remote target is that URI are left out of the state. Terminated
// entries are removed from the document after they were counted.
dialog_summary summarize_dialogs(dialog_document& document, const str& own_uri, bool has_purpose);

// The PIDF document published for the identity user@host[:port] in the
// state "open" or "closed"; `mac` names the tuple.
str presence_document(const str& user, const str& host, const str& port, const str& state, const str& mac);

#endif
