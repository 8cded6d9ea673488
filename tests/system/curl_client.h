// curl as the web client of a system test: one request, its reply head and
// body, every wait bounded.
#ifndef TESTS_SYSTEM_CURL_CLIENT_H
#define TESTS_SYSTEM_CURL_CLIENT_H

#include <string>
#include <vector>

#include "support/peer_program.h"

namespace system_test {

struct curl_reply {
    int exit_status = -1;
    std::string output;  // the reply's head ("-D -") and then its body

    std::string status_line() const { return output.substr(0, output.find("\r\n")); }
    std::string body() const {
        const size_t end = output.rfind("\r\n\r\n");
        return end == std::string::npos ? std::string() : output.substr(end + 4);
    }
    bool has(const std::string& part) const { return output.find(part) != std::string::npos; }
};

// Runs curl on the URL with the extra arguments; the path is sent as
// written (no "/../" folding by curl).
inline curl_reply curl(const std::string& url, const std::vector<std::string>& extra = {}, int ms = 10000) {
    std::vector<std::string> arguments = {"curl", "-s", "--path-as-is", "-D", "-", "--max-time",
                                          std::to_string(ms / 1000)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(url);
    test_support::peer_program program;
    curl_reply reply;
    if (!program.start(arguments, "")) return reply;
    reply.exit_status = program.finish(ms + 2000);
    reply.output = program.output;
    return reply;
}

// Puts the certificates of a PEM file on the phone's trusted list through
// its web page, served on `web_port` of 127.0.0.1.
inline curl_reply upload_trusted_certificate(int web_port, const std::string& pem_path) {
    return curl("http://127.0.0.1:" + std::to_string(web_port) + "/trusted.htm", {"-F", "tcert_file=@" + pem_path},
                20000);
}

}  // namespace system_test

#endif
