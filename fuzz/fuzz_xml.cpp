// Feeds arbitrary bytes to the XML reader: documents and single elements,
// children, attributes, printing, and the escaping round trip. Any crash,
// overrun or broken invariant aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/xml_element.h"
#include "foundation/xml_escape.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool same_bytes(const str& a, const str& b) { return a.compare_sensitiv(b); }

void exercise(const xml_element& e) {
    str a, b, c, d, f;
    e.get_values("item", a, "state", b, "URLBase", c, "device", d, "n", f);
    e.get_elements("item", a, "device", b);
    (void)e.get_attribute("version");
    (void)e.text();
    const str printed = e.print(true);
    check(e.name().is_empty() == printed.is_empty());
    for (const str& entry : e.attributes()) check(!entry.is_empty());
    if (!e.name().is_empty()) {
        // An accepted element reads back with the same name and content.
        const xml_element again(e.print(false), false);
        check(same_bytes(again.name(), e.name()));
        check(same_bytes(again.content(), e.content()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const str input(reinterpret_cast<const char*>(data), static_cast<int>(size));

    exercise(xml_element(input, true));
    exercise(xml_element(input, false));

    // Cutting pieces consumes the text, one character at least per piece.
    str rest = input;
    int total = 0;
    while (!rest.is_empty()) {
        const int before = rest.length();
        const str piece = xml_next_element(rest);
        check(!piece.is_empty() && piece.length() + rest.length() == before);
        total += piece.length();
    }
    check(total == input.length());

    check(same_bytes(xml_unescape(xml_escape(input, false)), input));
    check(same_bytes(xml_unescape(xml_escape(input, true)), input));
    check(same_bytes(xml_unquote(xml_quote(input)), input));
    return 0;
}
