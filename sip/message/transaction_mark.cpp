// The parts of a message that make up its transaction, and their
// comparison.
#include "sip/message/transaction_mark.h"

#include "foundation/debug_log.h"
#include "foundation/text_hash.h"
#include "sip/message/param_text.h"
#include "sip/message/sip_packet.h"

// The mark is complete once constructed: it takes the counts and status as numbers and the texts
// as one joined buffer. A message without Via gets an empty branch, and same_transaction turns
// such a message away by its count of 0.
transaction_mark::transaction_mark(const sip_packet& message)
    : status(message.status),
      routes(message.route.size()),
      via_count(message.via.size()),
      request(message.is_request) {
    // The branch is read as every reader and writer of Via parameters reads
    // it, for requests and responses alike.
    const str branch = message.via.empty() ? str() : via_param(message.via.front(), str("branch"));
    // Status 100 is left out, so RSeq is read for 101 to 199 only. In other messages the part
    // stays empty.
    const bool provisional = !message.is_request && message.status > 100 && message.status < 200;
    const str rseq = provisional ? message.get_header(str("RSeq"), str()).strip_whitespace(str::lws) : str();
    // The order has to be that of `enum part`, because piece() finds a text by its enumerator. A
    // new part needs its entry at the same place in both.
    const str* const pieces[part_count] = {&message.method,      &message.uri,    &message.call_id,
                                           &message.from.tag,    &message.to.tag, &message.cseq,
                                           &message.cseq_method, &branch,         &message.source_host,
                                           &rseq};
    str joined;
    for (const str* p : pieces) joined += *p;
    parts = joined.exact_copy();
    // Running end positions replace separators. With the method "INVITE" and the URI "sip:a@b",
    // ends[0] is 6 and ends[1] is 13, so piece(part_uri) takes 7 bytes from position 6. An empty
    // part repeats the end before it.
    int at = 0;
    for (int k = 0; k < part_count; k++) {
        at += pieces[k]->length();
        ends[k] = at;
    }
}

str transaction_mark::piece(part which) const {
    const int from = which == 0 ? 0 : ends[which - 1];
    return parts.substr(from, ends[which] - from);
}

// The == of str ignores case, so branches that differ only in upper and lower case count as the
// same.
bool transaction_mark::same(const transaction_mark& other, part which) const {
    return piece(which) == other.piece(which);
}

bool transaction_mark::same_transaction(const transaction_mark& other) const {
    if ((request != 0) != (other.request != 0) || !same(other, part_source)) return false;
    if (request) {
        if (!same(other, part_uri) || routes != other.routes || !same(other, part_call_id) ||
            !same(other, part_from_tag) || !same(other, part_to_tag) || !same(other, part_cseq) ||
            !same(other, part_cseq_method) || !same(other, part_method) || via_count != other.via_count)
            return false;
        // The counts are known to be equal here, so 0 means that neither message has a Via.
        // Without this test their two empty branches would match.
        if (via_count == 0) {
            debug_log(2, "Message without via!\n");
            return false;
        }
        return same(other, part_branch);
    }
    if (status != other.status || !same(other, part_call_id) || !same(other, part_cseq_method) ||
        via_count != other.via_count)
        return false;
    if (via_count == 0) {
        debug_log(2, "Message without via!\n");
        return false;
    }
    return same(other, part_branch) && same(other, part_from_tag) && same(other, part_to_tag) &&
           same(other, part_rseq);
}

// The parts in the order same_transaction reads them.
size_t transaction_mark::key() const {
    size_t key = combine_hashes(static_cast<size_t>(request != 0), static_cast<size_t>(via_count));
    const auto add = [this, &key](part which) { key = combine_hashes(key, text_hash(piece(which))); };
    add(part_call_id);
    add(part_from_tag);
    add(part_to_tag);
    add(part_cseq_method);
    add(part_branch);
    add(part_source);
    // Responses that match may still differ in URI, CSeq number, method or route count, since
    // same_transaction does not compare these for them. Hashing them here would give one
    // transaction several keys. A part added to the comparison belongs in the matching branch here
    // too.
    if (!request) {
        add(part_rseq);
        return combine_hashes(key, static_cast<size_t>(status));
    }
    add(part_uri);
    add(part_cseq);
    add(part_method);
    return combine_hashes(key, static_cast<size_t>(routes));
}
