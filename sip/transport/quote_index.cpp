#include "sip/transport/quote_index.h"

#include "foundation/text_hash.h"
#include "sip/transport/pending_packet.h"

namespace {

// Whether the line starting at `at` is a Via header line (long or compact
// name, any case).
bool is_via_line(const str& text, int at) {
    const str name = text.substr(at, 4).to_lower();
    if (name == "via:" || name == "via ") return true;
    const str compact = text.substr(at, 2).to_lower();
    return compact == "v:" || compact == "v ";
}

// The end of the value of the branch parameter in the top Via, or -1. The
// header block ends at the first empty line; the value ends at the first
// character a parameter value cannot hold. A value that runs to the end of
// the text ends there, with `open` set: the text may be the start of a
// datagram whose value goes on.
int top_branch_end(const str& text, bool& open) {
    open = false;
    int at = text.find(str::crlf);
    while (at >= 0) {
        const int line = at + 2;
        if (text.at(line) == '\r' || line >= text.length()) return -1;  // the header block ends
        int next = text.substr(line, -1).find(str::crlf);
        const int line_end = next < 0 ? text.length() : line + next;
        if (is_via_line(text, line)) {
            const str via = text.substr(line, line_end - line);
            const int found = via.to_lower().find(str(";branch="));
            if (found < 0) return -1;
            const int value = found + 8;
            for (int i = value; i < via.length(); i++) {
                const char c = via[i];
                if (c == ';' || c == ',' || c == ' ' || c == '\t') return i == value ? -1 : line + i;
            }
            if (via.length() == value) return -1;
            open = next < 0;
            return line_end;
        }
        at = next < 0 ? -1 : line + next;
    }
    return -1;
}

size_t key_of(const str& host, int port, const str& start) {
    return combine_hashes(combine_hashes(text_hash(host), static_cast<size_t>(port)), text_hash(start));
}

}  // namespace

int standing_length(const str& text, bool& open) {
    open = false;
    if (text.substr(0, 8).compare_sensitiv(str("SIP/2.0 ")))
        return text.length() >= answer_standing_bytes ? answer_standing_bytes : -1;
    return top_branch_end(text, open);
}

int standing_length(const str& text) {
    bool open = false;
    const int length = standing_length(text, open);
    return open ? -1 : length;
}

void quote_index::enter(pending_packet& record) {
    leave(record);
    if (record.transport != "udp" || !record.retransmit || record.answered || record.host.is_empty()) return;
    const int standing = standing_length(record.last_text);
    if (standing <= 0) return;
    record.quote_key = key_of(record.host, record.port, record.last_text.substr(0, standing));
    record.quote_filed = true;
    entry& e = entries[record.quote_key];
    e.count++;
    e.ids ^= record.id;
}

void quote_index::leave(pending_packet& record) {
    if (!record.quote_filed) return;
    record.quote_filed = false;
    const auto found = entries.find(record.quote_key);
    if (found == entries.end()) return;
    entry& e = found->second;
    e.ids ^= record.id;
    if (--e.count <= 0) entries.erase(found);
}

quote_finding quote_index::find(const str& host, int port, const str& quote) const {
    quote_finding result;
    // A quote that ends within its top Via's branch value stands for the
    // message whose branch ends where the quote does, if one is filed; it
    // may also be the start of a longer one, so finding none it tells no
    // more than the headers.
    bool open = false;
    const int standing = standing_length(quote, open);
    if (standing <= 0) {
        result.what = quote_finding::kind::short_of_it;
        return result;
    }
    const auto found = entries.find(key_of(host, port, quote.substr(0, standing)));
    if (found == entries.end()) {
        if (open) result.what = quote_finding::kind::short_of_it;
        return result;
    }
    if (found->second.count == 1) {
        result.what = quote_finding::kind::one;
        result.id = found->second.ids;
    } else {
        result.what = quote_finding::kind::shared;
    }
    return result;
}
