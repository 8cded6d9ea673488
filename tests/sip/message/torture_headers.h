// The request line and the unfolded header fields of the RFC 4475 torture
// messages, read from the shared test data, so that the URI, URL and
// address parsers can be fed the values they hold.
#ifndef TESTS_SIP_MESSAGE_TORTURE_HEADERS_H
#define TESTS_SIP_MESSAGE_TORTURE_HEADERS_H

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/sip/message/packet_test_support.h"

namespace sip_test {

struct torture_message {
    std::string start_line;
    std::vector<std::pair<std::string, std::string>> headers;  // name and value, trimmed
};

inline std::string trim_lws(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string();
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Reads the message's head: lines end in CR LF, a line that begins with a
// blank or tab continues the one before. False when the file is missing.
inline bool read_torture(const std::string& file, torture_message& m) {
    std::string bytes;
    if (!read_file(std::string(torture_dir()) + "/" + file, bytes)) return false;
    const size_t head_end = bytes.find("\r\n\r\n");
    const std::string head = bytes.substr(0, head_end == std::string::npos ? bytes.size() : head_end);
    std::vector<std::string> lines;
    size_t p = 0;
    while (p <= head.size()) {
        size_t q = head.find("\r\n", p);
        if (q == std::string::npos) q = head.size();
        const std::string line = head.substr(p, q - p);
        if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            lines.back() += " " + trim_lws(line);
        else
            lines.push_back(line);
        p = q + 2;
    }
    m = torture_message();
    if (lines.empty()) return true;
    m.start_line = lines[0];
    for (size_t i = 1; i < lines.size(); i++) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        m.headers.emplace_back(trim_lws(lines[i].substr(0, colon)), trim_lws(lines[i].substr(colon + 1)));
    }
    return true;
}

inline bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Value of the n-th header field named `name` or `compact` (case ignored).
inline std::string torture_header(const torture_message& m, const std::string& name, const std::string& compact = "",
                                  int n = 0) {
    for (const auto& h : m.headers)
        if ((same_name(h.first, name) || (!compact.empty() && same_name(h.first, compact))) && n-- == 0)
            return h.second;
    return std::string();
}

// The second word of the request line.
inline std::string torture_request_uri(const torture_message& m) {
    const size_t a = m.start_line.find(' ');
    if (a == std::string::npos) return std::string();
    const size_t b = m.start_line.find(' ', a + 1);
    return m.start_line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// Every file of the collection.
inline const std::vector<std::string>& torture_files() {
    static const std::vector<std::string> files = {
        "wsinv.dat",    "intmeth.dat",    "esc01.dat",     "escnull.dat",    "esc02.dat",    "lwsdisp.dat",
        "longreq.dat",  "dblreq.dat",     "semiuri.dat",   "transports.dat", "mpart01.dat",  "unreason.dat",
        "noreason.dat", "badinv01.dat",   "clerr.dat",     "ncl.dat",        "scalar02.dat", "scalarlg.dat",
        "quotbal.dat",  "ltgtruri.dat",   "lwsruri.dat",   "lwsstart.dat",   "trws.dat",     "escruri.dat",
        "baddate.dat",  "regbadct.dat",   "badaspec.dat",  "baddn.dat",      "badvers.dat",  "mismatch01.dat",
        "mismatch02.dat", "bigcode.dat",  "badbranch.dat", "insuf.dat",      "unkscm.dat",   "novelsc.dat",
        "unksm2.dat",   "bext01.dat",     "invut.dat",     "regaut01.dat",   "multi01.dat",  "mcl01.dat",
        "bcast.dat",    "zeromf.dat",     "cparam01.dat",  "cparam02.dat",   "regescrt.dat", "sdp01.dat",
        "inv2543.dat",  "test.dat"};
    return files;
}

// Every header value and the Request-URI of every file; empty when the
// test data is not there.
inline std::vector<std::string> all_torture_values() {
    std::vector<std::string> values;
    for (const std::string& f : torture_files()) {
        torture_message m;
        if (!read_torture(f, m)) continue;
        values.push_back(torture_request_uri(m));
        for (const auto& h : m.headers) values.push_back(h.second);
    }
    return values;
}

// The torture values, then `extra`, then `random_count` strings of up to 39
// bytes drawn from `alphabet`, with one byte in eight any byte at all.
inline std::vector<std::string> robustness_inputs(const std::string& alphabet, int random_count,
                                                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> inputs = all_torture_values();
    inputs.insert(inputs.end(), extra.begin(), extra.end());
    std::mt19937 random(4475);
    for (int k = 0; k < random_count; k++) {
        std::string s(random() % 40, ' ');
        for (char& c : s) c = (random() % 8 == 0) ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
        inputs.push_back(s);
    }
    return inputs;
}

// Every input cut short (at every byte, or in `pieces` steps for inputs
// longer than `long_size`) gives the same `results` alone and as a view on
// a longer buffer that goes on with `tail`: a reader that looked past the
// end of its input would see the tail. The number of cuts checked; stops at
// the first difference, with a failure.
template <typename Results>
int expect_results_depend_only_on_input(const std::vector<std::string>& inputs, const std::string& tail,
                                        size_t long_size, size_t pieces, Results results) {
    int checked = 0;
    for (const std::string& whole : inputs) {
        const size_t step = whole.size() > long_size ? whole.size() / pieces : 1;
        for (size_t cut = 0; cut <= whole.size(); cut += step) {
            const std::string s = whole.substr(0, cut);
            if (results(make(s)) != results(make(s + tail).substr(0, static_cast<int>(s.size())))) {
                ADD_FAILURE() << "results differ for \"" << s << "\"";
                return checked;
            }
            checked++;
        }
    }
    return checked;
}

}  // namespace sip_test

#endif
