// Walking the child elements of a received XML element in document order.
#ifndef SIP_CALLS_XML_CHILDREN_H
#define SIP_CALLS_XML_CHILDREN_H

#include "foundation/xml_element.h"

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
