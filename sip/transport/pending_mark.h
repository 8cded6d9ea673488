// What the user agent compares of a pending packet with the messages it
// receives and sends, taken once from the message as sent when the record
// is made: request or response, status, CSeq number and method, the From
// and To tags, the top Via, its branch and the number of Via values. The
// comparisons (a newer answer replacing an older one, a repeated request
// answered again, an answer or ACK matched, a PRACK) read these instead of
// the message, so that a response kept only as text is never parsed again.
// The parts are copied into one buffer of the mark's own, of their exact
// size, so that a mark holds no part of the message's text; a response kept
// only as text points them into that text instead.
#ifndef SIP_TRANSPORT_PENDING_MARK_H
#define SIP_TRANSPORT_PENDING_MARK_H

#include <cstddef>
#include <cstdint>

#include "foundation/str.h"

class sip_packet;

class pending_mark {
public:
    pending_mark() = default;
    explicit pending_mark(const sip_packet& message);

    // Points the parts into `text` when it holds every one of them, giving
    // up the mark's own buffer (the printed text of the message holds them
    // all as long as printing left them as they were).
    void share(const str& text);

    bool is_request() const { return request != 0; }
    int status() const { return status_code; }
    int vias() const { return via_count; }
    str cseq() const { return piece(part_cseq); }
    str cseq_method() const { return piece(part_cseq_method); }
    str from_tag() const { return piece(part_from_tag); }
    str to_tag() const { return piece(part_to_tag); }
    // The top Via as the message was handed in (empty without Via), its
    // text_hash, and its branch parameter. Comparing the hashes first keeps
    // a search among many Vias that differ only near their ends short.
    str top_via() const { return piece(part_top_via); }
    size_t top_via_hash() const { return via_hash; }
    str branch() const { return piece(part_branch); }

private:
    enum part { part_cseq, part_cseq_method, part_from_tag, part_to_tag, part_top_via, part_branch, part_count };
    str piece(part which) const { return text.substr(starts[which], lengths[which]); }

    str text;  // holds the parts
    int32_t starts[part_count] = {};
    int32_t lengths[part_count] = {};
    size_t via_hash = 0;
    int32_t status_code = 0;
    int32_t via_count = 0;
    int32_t request = 0;
};

#endif
