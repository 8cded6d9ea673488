// Runs a short Python 3 program and returns what it printed, so that tests can
// check results against Python's standard library (hashlib, base64, zoneinfo).
#ifndef TESTS_SUPPORT_PYTHON_H
#define TESTS_SUPPORT_PYTHON_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace test_support {

// What a shell command writes on its standard output.
inline std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
        pclose(p);
    }
    return output;
}

// The program's standard output; empty when Python could not be run.
inline std::string run_python(const std::string& program) {
    char path[] = "/tmp/phone-test-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::string();
    close(fd);
    {
        std::ofstream out(path);
        out << program;
    }
    const std::string output = command_output(std::string("python3 ") + path);
    unlink(path);
    return output;
}

}  // namespace test_support

#endif
