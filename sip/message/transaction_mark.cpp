// The parts of a message that make up its transaction, and their
// comparison.
#include "sip/message/transaction_mark.h"

#include "foundation/debug_log.h"
#include "sip/message/param_text.h"
#include "sip/message/sip_packet.h"

namespace {

// The branch of a response's top Via: the parameters after its first ';'.
str branch_of_response(const str& via) {
    const char* p = via.data();
    for (int i = 0; i < via.length(); i++)
        if (p[i] == ';') return get_param(via.substr(i + 1, -1), "branch", ';');
    return str();
}

}  // namespace

transaction_mark::transaction_mark(const sip_packet& message, bool own)
    : is_request(message.is_request),
      status(message.status),
      routes(message.route.size()),
      vias(message.via.size()),
      method(message.method),
      uri(message.uri),
      call_id(message.call_id),
      from_tag(message.from.tag),
      to_tag(message.to.tag),
      cseq(message.cseq),
      cseq_method(message.cseq_method) {
    if (!message.via.empty()) {
        branch = via_param(message.via.front(), str("branch"));
        if (!is_request) response_branch = branch_of_response(message.via.front());
    }
    if (!own) return;
    str* const parts[] = {&method, &uri, &call_id, &from_tag, &to_tag, &cseq, &cseq_method, &branch, &response_branch};
    int size = 0;
    for (const str* part : parts) size += part->length();
    if (size == 0) return;
    str joined;
    joined.touch(size);
    for (const str* part : parts) joined.append(part->data(), part->length());
    int at = 0;
    for (str* part : parts) {
        const int length = part->length();
        *part = joined.substr(at, length);
        at += length;
    }
}

bool transaction_mark::same_transaction(const transaction_mark& other) const {
    if ((is_request != 0) != (other.is_request != 0)) return false;
    if (is_request) {
        if (uri != other.uri || routes != other.routes || call_id != other.call_id || from_tag != other.from_tag ||
            to_tag != other.to_tag || cseq != other.cseq || cseq_method != other.cseq_method ||
            method != other.method || vias != other.vias)
            return false;
        if (vias == 0) {
            debug_log(2, "Message without via!\n");
            return false;
        }
        return branch == other.branch;
    }
    if (status != other.status || call_id != other.call_id || cseq_method != other.cseq_method || vias != other.vias)
        return false;
    if (vias == 0) {
        debug_log(2, "Message without via!\n");
        return false;
    }
    return response_branch == other.response_branch && from_tag == other.from_tag && to_tag == other.to_tag;
}
