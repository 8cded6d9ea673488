// SDP descriptions from arbitrary bytes: parsing and printing stay inside
// their input; the printed text has CR LF line ends only, and reading it back
// gives the same m= sections.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_check.h"
#include "sip/message/sdp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const str input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    sdp_session s;
    s.parse(input);
    const str out = s.print();
    for (int i = 0; i < out.length(); i++) {
        if (out[i] == '\r') check(out.at(i + 1) == '\n');
        if (out[i] == '\n') check(i > 0 && out[i - 1] == '\r');
    }
    sdp_session back;
    back.parse(out);
    check(back.media.size() == s.media.size());
    auto a = s.media.begin();
    for (const sdp_media& m : back.media) {
        check(m.attributes.size() == a->attributes.size());
        m.rtpmap("0");
        m.ptime();
        m.source_address();
        m.setup();
        m.ssrc();
        ++a;
    }
    back.print();
    return 0;
}
