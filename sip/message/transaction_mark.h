// What tells the messages of one transaction from those of another, taken
// out of a message: the retransmission filter keeps this of every message it
// received instead of the parsed message, a small part of its size. The
// parts are copied into one buffer of the mark's own, of their exact size,
// so that a kept mark does not hold on to the message's text.
#ifndef SIP_MESSAGE_TRANSACTION_MARK_H
#define SIP_MESSAGE_TRANSACTION_MARK_H

#include <cstddef>
#include <cstdint>

#include "foundation/str.h"

class sip_packet;

class transaction_mark {
public:
    transaction_mark() = default;
    explicit transaction_mark(const sip_packet& message);

    // Whether both are of the same transaction (a retransmission): both
    // came from the same source host (a copy of a stranger's message from
    // another host is no repetition, and does not keep the true one from
    // being handled). Requests: Request-URI, number of Route entries, Call-ID, From and To
    // tags, CSeq number and method, method, number of Via values and the
    // branch of the top Via. Responses: status, Call-ID, CSeq method, number
    // of Via values, branch of the top Via, the From and To tags and, of a
    // provisional answer, its RSeq (each reliable answer of a dialog is one
    // of its own; its repetitions carry the same). A message without Via
    // matches nothing.
    bool same_transaction(const transaction_mark& other) const;
    // The hash (text_hash, under the process's key) of every part that
    // same_transaction compares and of nothing else: marks of one
    // transaction share a key, and marks that differ in a compared part
    // fall under keys of their own.
    size_t key() const;

    // The bytes of its own buffer, which holds the compared parts.
    size_t text_bytes() const { return static_cast<size_t>(parts.length()); }
    int vias() const { return via_count; }
    str call_id() const { return piece(part_call_id); }
    str cseq() const { return piece(part_cseq); }
    // The branch parameter of the top Via.
    str branch() const { return piece(part_branch); }

private:
    enum part {
        part_method,
        part_uri,
        part_call_id,
        part_from_tag,
        part_to_tag,
        part_cseq,
        part_cseq_method,
        part_branch,
        part_source,
        part_rseq,
        part_count
    };
    str piece(part which) const;
    bool same(const transaction_mark& other, part which) const;

    str parts;                    // the parts one after the other
    int32_t ends[part_count] = {};  // where each part ends in `parts`
    int32_t status = 0;
    int32_t routes = 0;
    int32_t via_count = 0;
    int32_t request = 0;
};

#endif
