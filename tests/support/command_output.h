// What a shell command writes to its standard output, for tests that ask a
// tool of the system (tshark, kamcmd) for its view.
#ifndef TESTS_SUPPORT_COMMAND_OUTPUT_H
#define TESTS_SUPPORT_COMMAND_OUTPUT_H

#include <cstdio>
#include <string>

namespace test_support {

// The command's whole standard output; empty when it cannot be started.
inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

}  // namespace test_support

#endif
