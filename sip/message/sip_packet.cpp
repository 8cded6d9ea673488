// SIP message: construction, header lookups and changes, clearing and the
// retransmission test. Parsing and printing live beside this file.
#include "sip/message/sip_packet.h"

#include "sip/message/transaction_mark.h"

namespace {

// A header name matches the name or, when it is not empty, the compact name.
bool matches(const str& header_name, const str& name, const str& compact) {
    // Without the empty test, a header stored with an empty name, which append_header allows,
    // would match every lookup that passes no compact name.
    return header_name == name || (!compact.is_empty() && header_name == compact);
}

}  // namespace

sip_packet::sip_packet() = default;

sip_packet::sip_packet(const str& message_text) : text(message_text) {
    parse();
    // Tested only after parse(), since headers come in any order. An empty text leaves all four
    // parts empty and so counts as malformed.
    if (from.uri.is_empty() || to.uri.is_empty() || cseq.is_empty() || call_id.is_empty()) malformed = 1;
}

// Fills fields only: `text` stays empty and no required part is tested, so `malformed` stays 0
// even with an empty Call-ID.
sip_packet::sip_packet(int request, const sip_address& from_address, const sip_address& to_address, const str& call,
                       const str& sequence, const str& method_name)
    : is_request(request),
      method(request ? method_name : str("SIP/2.0")),
      from(from_address),
      to(to_address),
      call_id(call),
      cseq(sequence),
      cseq_method(method_name) {}

void sip_packet::set_text(const str& message_text) {
    text = message_text;
    // parse() appends to the Via, route, Contact and other header lists, so a message already in
    // use needs clear() first, or entries of both texts mix.
    parse();
}

// ---- headers -----------------------------------------------------------------

str sip_packet::get_header(const str& name, const str& compact) const {
    // Searches `headers` alone: parsing puts Via, From or Contact into fields of their own, so
    // asking for those finds nothing in a parsed message.
    for (const header_field& h : headers)
        if (matches(h.name, name, compact)) return h.value;
    return str();
}

list_str sip_packet::get_headers(const str& name, const str& compact, char separator) const {
    list_str items;
    for (const header_field& h : headers) {
        if (!matches(h.name, name, compact)) continue;
        // Field by field in one pass: the rest from the next field on.
        str rest = h.value;
        for (;;) {
            // The empty item also ends the loop once the rest is used up. With ',' the values
            // "a,b" and "c,,d" give a, b, c.
            const str item = rest.get_field(0, separator);
            if (item.is_empty()) break;
            items.push_back(item);
            rest = rest.get_rest(1, separator);
        }
    }
    return items;
}

list_header_field sip_packet::find_headers(const str& name, const str& compact) const {
    list_header_field found;
    for (const header_field& h : headers)
        if (matches(h.name, name, compact)) found.push_back(h);
    return found;
}

void sip_packet::delete_headers(const str& name, const str& compact) {
    // erase() hands back the following header, so only a kept one is stepped over and two matches
    // in a row both go.
    for (auto it = headers.begin(); it != headers.end();) {
        if (matches(it->name, name, compact))
            it = headers.erase(it);
        else
            ++it;
    }
}

void sip_packet::set_header(const str& name, const str& compact, const str& value) {
    // Deleting comes first, or the new header would go too. The new one prints after the other
    // entries of `headers`.
    delete_headers(name, compact);
    headers.push_back(header_field(name, value));
}

void sip_packet::set_headers(const str& name, const str& compact, const list_str& values) {
    // An empty list of values just deletes the header.
    delete_headers(name, compact);
    add_headers(name, values);
}

void sip_packet::append_header(const str& name, const str&, const str& value) {
    headers.push_back(header_field(name, value));
}

void sip_packet::add_headers(const str& name, const list_str& values) {
    for (const str& v : values) headers.push_back(header_field(name, v));
}

// ---- clearing ----------------------------------------------------------------

void sip_packet::clear() {
    text = str();
    method = str();
    uri = str();
    version = str();
    reason = str();
    // name_addr survives this, so an address filled field by field afterwards still prints in its
    // former bare or bracketed form.
    from.clear();
    to.clear();
    call_id = str();
    cseq = str();
    cseq_method = str();
    expires = str();
    via.clear();
    route.clear();
    record_route.clear();
    contact.clear();
    headers.clear();
    content_type = str();
    body = str();
    status = 0;
    source_transport = str();
    source_host = str();
    source_port = 0;
    reply = reply_route();
}

// ---- retransmissions -----------------------------------------------------------

bool sip_packet::same_transaction(const sip_packet& other) const {
    return transaction_mark(*this).same_transaction(transaction_mark(other));
}
