// Helpers shared by the SIP message and SDP tests: conversions between str
// and std::string, and reading whole files (fixtures, torture messages).
#ifndef TESTS_SIP_MESSAGE_PACKET_TEST_SUPPORT_H
#define TESTS_SIP_MESSAGE_PACKET_TEST_SUPPORT_H

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/list.h"
#include "foundation/str.h"
#include "support/shared_data.h"

namespace sip_test {

inline std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

inline str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

inline std::vector<std::string> texts(const list_str& l) {
    std::vector<std::string> out;
    for (const str& s : l) out.push_back(text(s));
    return out;
}

// The whole file in binary; false when it cannot be read.
inline bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// CR LF line ends from a literal written with "\n".
inline std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The directory of the captured SDP bodies, beside this file.
inline std::string fixture_dir() { return std::string(PHONE_SOURCE_DIR) + "/tests/sip/message/fixtures"; }

inline const char* torture_dir() { return test_support::shared_testdata("sip-torture").c_str(); }

}  // namespace sip_test

#endif
