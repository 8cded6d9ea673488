// sipp as a peer of a system test: a scenario written to a file and run to
// its end, over UDP ("u1") or TCP ("t1"), from an address of the test.
#ifndef TESTS_SYSTEM_SIPP_PEER_H
#define TESTS_SYSTEM_SIPP_PEER_H

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace system_test {

// The sipp program; empty when it is not installed (Debian package
// sip-tester).
inline std::string sipp_path() { return program_path({"/usr/bin/sipp", "/usr/local/bin/sipp"}); }

// A scenario that sends one request and expects the response with that
// status. The request line, headers and body are given with sipp's
// keywords ([remote_ip], [local_port], [branch], [call_id] ...); every line
// ends in CR LF on the wire.
inline std::string one_request_scenario(const std::string& request, int status) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"one request\">\n"
           "  <send>\n    <![CDATA[\n" + request + "\n    ]]>\n  </send>\n"
           "  <recv response=\"" + std::to_string(status) + "\"/>\n</scenario>\n";
}

// The steps of a scenario with an optional INVITE before each step that
// waits for an ACK (one not optional itself): a caller that has not yet read
// the answer to its INVITE repeats it, and sipp would end the call on that
// repetition as an unexpected message. Taken there, it draws nothing, and the
// scenario waits on for the ACK.
inline std::string taking_repeated_invites(const std::string& steps) {
    const std::string ack = "<recv request=\"ACK\"";
    std::string out;
    size_t done = 0;
    for (size_t at = steps.find(ack); at != std::string::npos; at = steps.find(ack, at + ack.size())) {
        const size_t end = steps.find('>', at);
        if (steps.substr(at, end - at).find("optional=") != std::string::npos) continue;
        out += steps.substr(done, at - done) + "<recv request=\"INVITE\" optional=\"true\"/>\n  ";
        done = at;
    }
    return out + steps.substr(done);
}

// Runs sipp as a client of `target` ("host:port") with the scenario text,
// once, bound to `local_address`, within 15 s. The Call-ID ([call_id])
// begins with `name` and "-". The exit status (0: the scenario ran through);
// its messages are in `directory`/sipp_<name>.log.
inline int run_sipp_client(const std::string& directory, const std::string& name, const std::string& scenario,
                           const std::string& target, const std::string& local_address, const std::string& transport,
                           std::string* output = nullptr) {
    const std::string file = directory + "/" + name + ".xml";
    {
        std::ofstream out(file);
        out << scenario;
    }
    return run_program({sipp_path(), "-sf", file, target, "-i", local_address, "-p", "0", "-t", transport, "-m", "1",
                        "-nostdin", "-timeout", "10s", "-timeout_error", "-cid_str", name + "-%u-%p@%s", "-trace_msg", "-message_file",
                        directory + "/sipp_" + name + ".log"},
                       output, std::string(), std::string(), std::chrono::seconds(15));
}


// Publishes a document of the event and type for `user` at the presence
// server `server` ("host:port"), from `local_address`, as another device of
// that user would: a PUBLISH that must be answered 200. The exit status of
// sipp; its messages are in `directory`/sipp_<name>.log.
inline int publish_state(const std::string& directory, const std::string& name, const std::string& server,
                         const std::string& local_address, const std::string& user, const std::string& event,
                         const std::string& type, const std::string& body) {
    const std::string request = "PUBLISH sip:" + user + "@[remote_ip]:[remote_port] SIP/2.0\n"
                                "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                                "From: <sip:" + user + "@[remote_ip]:[remote_port]>;tag=[pid]p\n"
                                "To: <sip:" + user + "@[remote_ip]:[remote_port]>\n"
                                "Call-ID: [call_id]\nCSeq: 1 PUBLISH\nMax-Forwards: 70\nEvent: " + event +
                                "\nExpires: 600\nContent-Type: " + type + "\nContent-Length: [len]\n\n" + body;
    return run_sipp_client(directory, name, one_request_scenario(request, 200), server, local_address, "u1");
}

// The exit status of a program once it ended (0 for sipp: the scenario ran
// through); -1 when it does not run, ended by a signal, or still ran after
// `within` (it is killed then).
inline int wait_for_program(namespace_program& program, std::chrono::milliseconds within) {
    const pid_t pid = program.process();
    if (pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            program.forget();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    program.stop();
    return -1;
}

// sipp running in the background while the test drives the phone: started
// with a scenario, waited for with a deadline (then killed). Its messages
// are in `directory`/sipp_<name>.log.
class sipp_background {
public:
    ~sipp_background() { stop(); }

    // Runs the scenario once against `target` from `local_address` and the
    // port (0: sipp chooses); `extra` are further options (-mp, -key ...).
    bool start(const std::string& folder, const std::string& call_name, const std::string& scenario,
               const std::string& target, const std::string& local_address, int local_port,
               const std::vector<std::string>& extra = {}) {
        directory = folder;
        name = call_name;
        const std::string file = directory + "/" + name + ".xml";
        {
            std::ofstream out(file);
            out << scenario;
            if (!out) return false;
        }
        // Without target sipp waits for calls (a server).
        std::vector<std::string> argv = {sipp_path(), "-sf", file, "-i", local_address, "-p",
                                         std::to_string(local_port), "-t", "u1", "-m", "1", "-nostdin", "-timeout",
                                         "20s", "-timeout_error", "-trace_msg", "-message_file",
                                         directory + "/sipp_" + name + ".log", "-trace_err", "-error_file",
                                         directory + "/sipp_" + name + "_errors.log"};
        if (!target.empty()) argv.insert(argv.begin() + 3, target);
        argv.insert(argv.end(), extra.begin(), extra.end());
        return program.start(std::string(), argv, directory + "/sipp_" + name + ".out");
    }

    // The exit status (0: the scenario ran through); -1 when it still ran
    // after `within` (it is killed then).
    int wait(std::chrono::milliseconds within) { return wait_for_program(program, within); }

    void stop() { program.stop(); }

    // What sipp logged: its messages, its errors and its output.
    std::string log() const {
        std::string out;
        for (const char* suffix : {".log", "_errors.log", ".out"}) {
            std::ifstream in(directory + "/sipp_" + name + suffix);
            out += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }

private:
    std::string directory;
    std::string name;
    namespace_program program;
};

}  // namespace system_test

#endif
