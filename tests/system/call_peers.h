// Peers of the call tests: sipp as the called party (its built-in UAS or a
// scenario of the test) running in the background until its calls are
// done, and the stack events the phone logged ("Stack event: " lines of its
// user interface), read from its syslog datagrams.
#ifndef TESTS_SYSTEM_CALL_PEERS_H
#define TESTS_SYSTEM_CALL_PEERS_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"
#include "system/sipp_peer.h"

namespace system_test {

// The sockets ("socket:[inode]") among the descriptors of the process.
inline std::set<std::string> sockets_of(const std::string& pid) {
    std::set<std::string> out;
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* fds = opendir(folder.c_str());
    if (!fds) return out;
    while (const dirent* entry = readdir(fds)) {
        char target[64];
        const ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target);
        const std::string link = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
        if (link.compare(0, 8, "socket:[") == 0) out.insert(link);
    }
    closedir(fds);
    return out;
}

// True when the process itself holds a socket of the protocol ("udp" or
// "tcp") bound to address:port (or to the port on the wildcard address):
// the socket table of its network namespace names the socket's inode, and
// one of the process's descriptors is that socket. Another program on the
// port does not count, nor a socket of the calling process that a child
// holds between its fork and its exec.
inline bool port_held_by(pid_t pid, const std::string& address, int port, const std::string& protocol = "udp") {
    in_addr wanted{};
    if (pid <= 0 || inet_pton(AF_INET, address.c_str(), &wanted) != 1) return false;
    std::set<std::string> bound;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + protocol);
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...; the
        // local address is the 32 bits as stored, in hexadecimal, then the
        // port.
        std::istringstream fields(line);
        std::string column[10];
        for (std::string& c : column) fields >> c;
        const size_t colon = column[1].find(':');
        if (!fields || colon != 8) continue;
        const auto local = static_cast<uint32_t>(std::stoul(column[1].substr(0, colon), nullptr, 16));
        if (std::stoi(column[1].substr(colon + 1), nullptr, 16) == port && (local == wanted.s_addr || local == 0))
            bound.insert("socket:[" + column[9] + "]");
    }
    if (bound.empty()) return false;
    const std::set<std::string> ours = sockets_of("self");
    for (const std::string& socket : sockets_of(std::to_string(pid)))
        if (bound.count(socket) && !ours.count(socket)) return true;
    return false;
}

// True when the process itself holds a packet socket: the packet socket
// table of its network namespace names the socket's inode, and one of the
// process's descriptors is that socket.
inline bool packet_socket_held_by(pid_t pid) {
    if (pid <= 0) return false;
    std::set<std::string> listed;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/packet");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        // sk RefCnt Type Proto Iface R Rmem User Inode
        std::istringstream fields(line);
        std::string column[9];
        for (std::string& c : column) fields >> c;
        if (fields) listed.insert("socket:[" + column[8] + "]");
    }
    for (const std::string& socket : sockets_of(std::to_string(pid)))
        if (listed.count(socket)) return true;
    return false;
}

// The answering scenario of sipp_uas when a test gives none: 180, then 200
// with an SDP (repeated until the ACK), the BYE answered 200. A repetition of
// the INVITE is taken without a word: the phone's UDP timer runs out when a
// loaded machine holds the answers back on their way to it, and the 200 is
// already on its way. (sipp's built-in scenario ends the call on it as an
// unexpected message.)
inline const char* const answering_scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="answers, repeated INVITEs taken">
  <recv request="INVITE" crlf="true"/>
  <send><![CDATA[
SIP/2.0 180 Ringing
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=[transport]>
Content-Length: 0

]]></send>
  <send retrans="500"><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=[transport]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]
s=-
c=IN IP[media_ip_type] [media_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
]]></send>
  <label id="1"/>
  <recv request="INVITE" optional="true" next="1"/>
  <recv request="ACK" optional="true" rtd="true" crlf="true"/>
  <recv request="BYE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=[transport]>
Content-Length: 0

]]></send>
  <timewait milliseconds="4000"/>
</scenario>
)";

// sipp answering calls on address:port over UDP (over TCP with the extra
// options "-t t1"): answering_scenario (empty scenario) or the scenario
// text, for `calls` calls, within 30 s. Its messages are kept in
// `directory`/sipp_<name>.log.
class sipp_uas {
public:
    ~sipp_uas() { wait(); }

    bool start(const std::string& directory, const std::string& name, const std::string& scenario,
               const std::string& listen_address, int listen_port, int calls = 1,
               const std::vector<std::string>& extra = {}) {
        address = listen_address;
        port = listen_port;
        log = directory + "/sipp_" + name + ".log";
        std::vector<std::string> argv = {sipp_path()};
        const std::string file = directory + "/" + name + ".xml";
        {
            std::ofstream out(file);
            out << (scenario.empty() ? std::string(answering_scenario) : scenario);
        }
        argv.insert(argv.end(), {"-sf", file});
        argv.insert(argv.end(), {"-i", address, "-p", std::to_string(port), "-m", std::to_string(calls), "-nostdin",
                                 "-timeout", "30s", "-timeout_error", "-trace_msg", "-message_file", log,
                                 "-trace_err", "-error_file", log + ".errors"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!program.start(std::string(), argv, log + ".out")) {
            ADD_FAILURE() << "sipp did not start";
            return false;
        }
        // Ready once sipp itself holds the port: another program bound there
        // (a phone on the wildcard address) makes sipp's own bind fail, or
        // would receive what the test sends sipp.
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        const bool tcp = std::find(extra.begin(), extra.end(), "t1") != extra.end();
        while (!port_held_by(program.process(), address, port, tcp ? "tcp" : "udp")) {
            if (!program.running()) {
                ADD_FAILURE() << "sipp ended before it listened on " << address << ":" << port << "\n" << messages();
                return false;
            }
            if (clock_type::now() > deadline) {
                ADD_FAILURE() << "sipp did not listen on " << address << ":" << port << " within 10 s\n" << messages();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // sipp's exit status once it ended (0: every call ran through), -1
    // when it did not within the time (it is killed then).
    int wait(std::chrono::seconds within = std::chrono::seconds(35)) {
        if (program.process() > 0) exit_status = wait_for_program(program, within);
        return exit_status;
    }

    // What sipp received and sent, its errors and its output.
    std::string messages() const {
        std::ifstream in(log), errors(log + ".errors"), output(log + ".out");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + "--- errors:\n" +
               std::string(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>()) +
               std::string(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>());
    }

    // Waits until sipp has logged a message holding `text` (it writes each
    // message it receives or sends as it goes): what the phone handed its
    // daemon is on the way, not yet at the peer.
    bool logged(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        for (const auto deadline = clock_type::now() + within;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            std::ifstream in(log);
            if (std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).find(text) !=
                std::string::npos)
                return true;
            if (clock_type::now() > deadline) return false;
        }
    }

    std::string target(const std::string& user) const {
        return "sip:" + user + "@" + address + ":" + std::to_string(port);
    }

    std::string address;
    int port = 0;

private:
    std::string log;
    namespace_program program;
    int exit_status = -1;
};

// A UAS scenario: the steps between the usual header and footer, a
// repeated INVITE taken while the ACK is awaited (taking_repeated_invites).
inline std::string uas_scenario(const std::string& steps) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"uas\">\n" +
           taking_repeated_invites(steps) + "</scenario>\n";
}

// The SDP answer of a UAS scenario: PCMU and telephone events at sipp's
// media address.
inline std::string uas_sdp_answer() {
    return "v=0\no=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]\ns=-\n"
           "c=IN IP[media_ip_type] [media_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 0 101\n"
           "a=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=ptime:20\n";
}

// A response of a UAS scenario to the last request received: status line,
// the usual copied headers with our tag on To, further header lines
// (each ending in a line break), and an SDP answer when `sdp` is set.
inline std::string uas_send(const std::string& status_line, const std::string& headers = "", bool sdp = false,
                            const std::string& to = "[last_To:];tag=[pid]SIPpTag01[call_number]",
                            const std::string& contact = "<sip:[local_ip]:[local_port];transport=[transport]>") {
    const std::string body = sdp ? uas_sdp_answer() : "";
    return "  <send>\n    <![CDATA[\n" + status_line + "\n[last_Via:]\n[last_From:]\n" + to +
           "\n[last_Call-ID:]\n[last_CSeq:]\nContact: " + contact + "\n" + headers +
           (sdp ? "Content-Type: application/sdp\n" : "") + "Content-Length: [len]\n\n" + body +
           "    ]]>\n  </send>\n";
}

// A UAS step that takes an INVITE relayed by one proxy and keeps what an
// answer to it needs once other requests (its CANCEL) came: its two Via
// lines and its CSeq, for uas_send_invite_terminated.
inline std::string uas_recv_invite_kept() {
    return "  <recv request=\"INVITE\" crlf=\"true\">\n    <action>\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" occurrence=\"1\" assign_to=\"invite_via1\"/>\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" occurrence=\"2\" assign_to=\"invite_via2\"/>\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"CSeq:\" assign_to=\"invite_cseq\"/>\n"
           "    </action>\n  </recv>\n";
}

// A final answer to the INVITE kept by uas_recv_invite_kept, sent after
// other requests of the phone came, repeated until its ACK comes: the
// status line, the To of the last request given our tag (a CANCEL's has
// none; a PRACK's, in the early dialog, has it already: pass "[last_To:]"),
// and an answer to the offer when `sdp` is set.
inline std::string uas_send_kept_invite_answer(const std::string& status_line,
                                               const std::string& to = "[last_To:];tag=[pid]SIPpTag01[call_number]",
                                               bool sdp = false) {
    return "  <send retrans=\"500\">\n    <![CDATA[\n" + status_line + "\nVia:[$invite_via1]\nVia:[$invite_via2]\n"
           "[last_From:]\n" + to + "\n[last_Call-ID:]\nCSeq:[$invite_cseq]\n"
           "Contact: <sip:[local_ip]:[local_port];transport=[transport]>\n" +
           (sdp ? "Content-Type: application/sdp\n" : "") + "Content-Length: [len]\n\n" +
           (sdp ? uas_sdp_answer() : "") + "    ]]>\n  </send>\n";
}

// The 487 that ends the INVITE kept by uas_recv_invite_kept after its
// CANCEL (the last request), repeated until its ACK comes.
inline std::string uas_send_invite_terminated() { return uas_send_kept_invite_answer("SIP/2.0 487 Request Terminated"); }

// The ACK of the 487 that ended a cancelled INVITE. A repetition of the
// CANCEL that crossed its 200 (a loaded phone repeats it before it reads
// the answer) is taken without a word: sipp would end the call on it.
inline std::string uas_recv_ack_after_cancel() {
    return "  <label id=\"90\"/>\n  <recv request=\"CANCEL\" optional=\"true\" next=\"90\"/>\n"
           "  <recv request=\"ACK\"/>\n";
}

// The stack events the phone logged, oldest first, each as the word and its
// subject and arguments joined by '|' with the empty ones at the end cut.
inline std::vector<std::string> stack_events(const std::string& phone_log) {
    std::vector<std::string> out;
    const std::string mark = "Stack event: ";
    for (size_t at = phone_log.find(mark); at != std::string::npos; at = phone_log.find(mark, at + 1)) {
        const size_t start = at + mark.size();
        size_t end = phone_log.find_first_of("\r\n", start);
        if (end == std::string::npos) end = phone_log.size();
        std::string e = phone_log.substr(start, end - start);
        while (!e.empty() && e.back() == '|') e.pop_back();
        out.push_back(e);
    }
    return out;
}

// The words of the events of one call, in order.
inline std::vector<std::string> call_event_words(const std::string& phone_log, const std::string& call) {
    std::vector<std::string> out;
    for (const std::string& e : stack_events(phone_log)) {
        const size_t bar = e.find('|');
        if (bar != std::string::npos && e.compare(bar + 1, call.size() + 1, call + "|") == 0) out.push_back(e.substr(0, bar));
        else if (bar != std::string::npos && e.substr(bar + 1) == call) out.push_back(e.substr(0, bar));
    }
    return out;
}

}  // namespace system_test

#endif
