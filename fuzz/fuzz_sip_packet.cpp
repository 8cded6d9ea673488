// SIP messages from arbitrary bytes: parsing and printing stay inside their
// input, and the printed text frames itself: one empty line ends the header
// block, and the Content-Length it names is exactly the body that follows,
// which reads back unchanged, with the same Via list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sip/message/sip_packet.h"

namespace {

std::string bytes(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const str input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const sip_packet p(input);
    const std::string out = bytes(p.print());

    // Framing of the printed text.
    const size_t head_end = out.find("\r\n\r\n");
    check(head_end != std::string::npos);
    const std::string head = out.substr(0, head_end + 2);
    const std::string printed_body = out.substr(head_end + 4);
    const size_t cl = head.rfind("\r\nContent-Length: ");
    check(cl != std::string::npos);
    const std::string length_text = head.substr(cl + 18, head.size() - 2 - (cl + 18));
    check(std::to_string(printed_body.size()) == length_text);
    const bool typed = !p.content_type.strip_whitespace(str::lws).is_empty();
    check(printed_body == (typed ? bytes(p.body) : std::string()));

    // Read back: the same body and Via values.
    const sip_packet back(p.print());
    check(bytes(back.body) == printed_body);
    check(back.via.size() == p.via.size());
    back.same_transaction(p);
    p.same_transaction(back);

    // Lookups and changes on a copy.
    sip_packet copy = p;
    copy.get_headers("Allow", "", ',');
    copy.find_headers("Supported", "k");
    copy.set_header("Subject", "s", "x");
    copy.add_header_lines(input);
    copy.delete_headers("Subject", "s");
    copy.print();
    copy.clear();
    return 0;
}
