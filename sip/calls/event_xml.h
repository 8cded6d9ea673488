// The XML of the event packages: walking the children of a received
// element, and text from peers written into the documents we send.
#ifndef SIP_CALLS_EVENT_XML_H
#define SIP_CALLS_EVENT_XML_H

#include "foundation/xml_element.h"

// Text for element content and attribute values of a UTF-8 document: the
// markup characters as entities, UTF-8 sequences as they are, and what XML
// cannot carry (control characters, bytes that are no UTF-8) as '?'. The
// document stays well formed whatever a peer sent, and names keep their
// letters.
str document_text(const str& text);

// Calls `visit` with each child element of `parent` (text between them
// skipped); stops when `visit` returns false. Every step cuts one piece off
// the content, so the walk ends on any input.
template <class Visit>
void for_each_child(const xml_element& parent, Visit visit) {
    str rest = parent.content();
    while (!rest.is_empty()) {
        const int before = rest.length();
        const str piece = xml_next_element(rest);
        if (rest.length() >= before) return;
        const xml_element element(piece, true);
        if (!element.name().is_empty() && !visit(element)) return;
    }
}

#endif
