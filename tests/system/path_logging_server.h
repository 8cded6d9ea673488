// A small HTTP server for system tests on 127.0.0.1 of the test's own
// network: Python's http.server serving the files of a folder by their
// names and noting the path of every GET, so that a test sees what the
// phone and the daemon asked for. Paths that match an alias pattern are
// served from one file (a file named after each phone's hardware address,
// say). Stopped when the object goes.
#ifndef TESTS_SYSTEM_PATH_LOGGING_SERVER_H
#define TESTS_SYSTEM_PATH_LOGGING_SERVER_H

#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/peer_program.h"

namespace system_test {

class path_logging_server {
public:
    // Serves `folder` on a free port; paths matching `alias_pattern` (a
    // Python regular expression of the name without its "/") are served
    // from `alias_file`. False when Python is missing or the server does
    // not come up.
    bool start(const std::string& folder, const std::string& alias_pattern = "^$",
               const std::string& alias_file = "") {
        if (!test_support::program_installed("python3")) return false;
        port = test_support::free_port();
        if (!server.start({"python3", "-c", script, address, std::to_string(port), folder, alias_pattern, alias_file},
                          "", false))
            return false;
        // Ready once it prints its first line.
        for (int i = 0; i < 400; i++) {
            if (output().find("ready") != std::string::npos) return true;
            usleep(25000);
        }
        return false;
    }

    std::string base() const { return "http://" + address + ":" + std::to_string(port); }

    // The paths asked for so far, in order.
    std::vector<std::string> paths() {
        server.collect();
        std::vector<std::string> out;
        static const std::regex get(R"(GET (\S+))");
        for (std::sregex_iterator i(server.output.begin(), server.output.end(), get), end; i != end; ++i)
            out.push_back((*i)[1]);
        return out;
    }
    // How often a path matching the regular expression was asked for,
    // once at least `count` times or the time is up.
    int asked(const std::string& pattern, int count = 1, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const std::regex wanted(pattern);
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            int n = 0;
            for (const std::string& path : paths()) n += std::regex_match(path, wanted) ? 1 : 0;
            if (n >= count || std::chrono::steady_clock::now() >= deadline) return n;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string output() {
        server.collect();
        return server.output;
    }

    // The loopback address it listens on; set before start.
    std::string address = "127.0.0.1";
    int port = 0;

private:
    static constexpr const char* script = R"(
import http.server, os, re, sys
folder, alias, alias_file = sys.argv[3], sys.argv[4], sys.argv[5]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("GET " + self.path, flush=True)
        name = self.path.lstrip("/")
        if alias_file and re.fullmatch(alias, name): name = alias_file
        path = os.path.join(folder, os.path.basename(name))
        if not os.path.isfile(path):
            self.send_error(404); return
        body = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
server = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
print("ready", flush=True)
server.serve_forever()
)";
    test_support::peer_program server;
};

}  // namespace system_test

#endif
