// What NOTIFY requests told the phone about others: dialog-info documents
// (busy lamps, pick-up) and presence tuples.
#ifndef SIP_CALLS_EVENT_DOCUMENTS_H
#define SIP_CALLS_EVENT_DOCUMENTS_H

#include "foundation/list.h"
#include "foundation/str.h"

struct dialog_document {
    str entity;  // the party the document is about
    str text;
};

struct presence_tuple {
    str entity;
    str status;
};

using list_dialog_document = generic_list<dialog_document>;
using list_presence_tuple = generic_list<presence_tuple>;

#endif
