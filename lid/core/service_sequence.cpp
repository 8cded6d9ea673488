#include "lid/core/service_sequence.h"

#include <cstring>

const char* const service_restart_sequence = "*#*73#";
const char* const service_quit_sequence = "*#*78#";

namespace {

bool is_prefix_of(const str& text, const char* sequence) {
    const int n = text.length();
    return n <= static_cast<int>(std::strlen(sequence)) && text.compare_sensitiv(sequence, n);
}

bool is_prefix_of_any(const str& text) {
    return is_prefix_of(text, service_restart_sequence) || is_prefix_of(text, service_quit_sequence);
}

}  // namespace

service_request service_sequence_matcher::feed(char key) {
    str candidate = typed;
    candidate += key;
    // Keep the longest end of the typed keys that can still grow into a
    // sequence, so "*#*#*73#" completes although its first keys went astray.
    while (!candidate.is_empty() && !is_prefix_of_any(candidate))
        candidate = candidate.substr(1, candidate.length() - 1);
    typed = candidate;
    if (typed.compare_sensitiv(service_restart_sequence)) {
        typed = str();
        return service_request::restart;
    }
    if (typed.compare_sensitiv(service_quit_sequence)) {
        typed = str();
        return service_request::quit;
    }
    return service_request::none;
}

void service_sequence_matcher::reset() { typed = str(); }
