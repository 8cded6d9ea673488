/*
 * Keeps the parts that identify a message as offsets and lengths into one text, which share can
 * swap for another text that holds the same parts.
 */
#include "sip/transport/pending_mark.h"

#include "foundation/text_hash.h"
#include "sip/message/param_text.h"
#include "sip/message/sip_packet.h"

pending_mark::pending_mark(const sip_packet& message)
    : status_code(message.status), via_count(message.via.size()), request(message.is_request) {
    const str top = message.via.empty() ? str() : message.via.front();
    const str branch = via_param(top, str("branch"));
    const str* const pieces[part_count] = {&message.cseq,   &message.cseq_method, &message.from.tag,
                                           &message.to.tag, &top,                 &branch};
    str joined;
    for (int k = 0; k < part_count; k++) {
        // CSeq "7" and method "INVITE" get starts 0 and 1, lengths 1 and 6.
        starts[k] = joined.length();
        lengths[k] = pieces[k]->length();
        joined += *pieces[k];
    }
    text = joined.exact_copy();
    via_hash = text_hash(top);
}

void pending_mark::share(const str& other) {
    // Gathered apart and taken over only once every part is found: a miss leaves the mark on its
    // own text.
    int32_t found[part_count];
    for (int k = 0; k < part_count; k++) {
        found[k] = lengths[k] == 0 ? 0 : other.find(piece(static_cast<part>(k)));
        if (found[k] < 0) return;
    }
    text = other;
    for (int k = 0; k < part_count; k++) starts[k] = found[k];
}
