// The openssl command line as a peer for the cryptography tests: a scratch
// directory of its own, commands run in it, and files written and read
// there. Tests skip when the command is not installed.
#ifndef TESTS_SUPPORT_OPENSSL_TOOL_H
#define TESTS_SUPPORT_OPENSSL_TOOL_H

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

class openssl_tool {
public:
    openssl_tool() {
        char pattern[] = "/tmp/phone-openssl-XXXXXX";
        if (mkdtemp(pattern)) directory = pattern;
    }
    ~openssl_tool() {
        std::error_code ignored;
        if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
    }
    openssl_tool(const openssl_tool&) = delete;
    openssl_tool& operator=(const openssl_tool&) = delete;

    // True when the command runs and the scratch directory exists.
    static bool installed() { return std::system("openssl version >/dev/null 2>&1") == 0; }
    bool ready() const { return !directory.empty(); }

    // Runs "openssl <arguments>" in the scratch directory; the standard
    // output, and `status` set to the exit status (-1 when it did not run).
    std::string run(const std::string& arguments, int* status = nullptr) const {
        const std::string command = "cd " + directory + " && openssl " + arguments + " 2>/dev/null";
        std::string output;
        int code = -1;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
            const int raw = pclose(p);
            code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        if (status) *status = code;
        return output;
    }
    // The same, true when the exit status is 0.
    bool ok(const std::string& arguments) const {
        int status = -1;
        run(arguments, &status);
        return status == 0;
    }

    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(path(name), std::ios::binary);
        out << bytes;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string path(const std::string& name) const { return directory + "/" + name; }

private:
    std::string directory;
};

}  // namespace test_support

#endif
