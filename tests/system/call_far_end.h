// The far end of a call the phone places, played by a system test over
// UDP: it stands as the proxy the call goes through and the party called.
// It answers the phone's INVITE 100 at once and leaves the rest to the
// test, which answers that INVITE (with a To tag of its choice, as often as
// it likes: forks) or sends requests in the dialog, one or a paced flood of
// them. Meanwhile it answers what the phone sends it as a called party
// does: 200 to a CANCEL and then 487 to the INVITE, 200 with an answer to a
// re-INVITE, 200 to any other request but ACK and those it is told to
// leave unanswered, unless the test's `responder` gives an answer of its
// own (a challenge, say). A silent far end answers nothing (a host that never
// answers).
//
// It keeps a short record of every message of the phone (the whole text of
// the first INVITE and of short messages only), so that a flood of large
// messages costs the test little memory. Bound in the network namespace of the thread that opens
// it.
#ifndef TESTS_SYSTEM_CALL_FAR_END_H
#define TESTS_SYSTEM_CALL_FAR_END_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/lid_process.h"
#include "system/test_requests.h"

namespace system_test {

// The status line that a sipfrag NOTIFY of the phone's reports (the first
// line of its body); empty when it has no body.
inline std::string sipfrag_status(const std::string& text) {
    const size_t body = text.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : text.substr(body + 4, text.find("\r\n", body + 4) - body - 4);
}

class call_far_end {
public:
    // A message of the phone, in short.
    struct message {
        clock_type::time_point when;
        std::string first_line;  // the request or status line
        std::string method;      // of the CSeq
        int cseq = 0;
        std::string call_id, from_tag, to_tag, branch;
        size_t size = 0;
        std::string text;  // the whole message when it is short (up to 2 KB)

        bool is_request(const std::string& name) const { return first_line.compare(0, name.size() + 1, name + " ") == 0; }
        // An answer of that status (a prefix: "2" for any success) to a
        // request of that method.
        bool is_answer(const std::string& status, const std::string& to_method) const {
            return first_line.compare(0, 8 + status.size(), "SIP/2.0 " + status) == 0 && method == to_method;
        }
    };

    // How a flood goes: at most `per_second` messages a second; after
    // every `probe_every`-th an OPTIONS outside the call, whose answer
    // shows that the phone has taken everything sent before it (it takes
    // its datagrams in order); no more than `window` probes wait for their
    // answer (one unanswered for a second counts as lost). So the flood
    // goes no faster than the phone works, and nothing else it receives
    // (a registrar's answers) waits behind the flood in a full socket
    // buffer.
    struct pacing {
        int per_second = 200;
        int probe_every = 10;
        int window = 2;
    };

    ~call_far_end() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) close(fd);
    }

    bool open(const std::string& address_text, bool answering = true) {
        address = address_text;
        answers = answering;
        port = 0;
        fd = bind_udp(address, port);
        if (fd < 0) return false;
        // Large messages of the phone come faster than a small buffer is read.
        const int buffer = 8 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        media_port = test_support::free_media_ports();
        worker = std::thread([this] { run(); });
        return true;
    }

    // A URI of the user at this far end.
    std::string uri(const std::string& user) const {
        return "sip:" + user + "@" + address + ":" + std::to_string(port);
    }

    // Waits for the phone's first INVITE; false when none came in time.
    bool wait_invite(std::chrono::milliseconds within) {
        return wait_count([this](const message& m) { return m.is_request("INVITE"); }, 1, within);
    }
    std::string invite() {
        std::lock_guard<std::mutex> lock(mutex);
        return invite_text;
    }

    // Forgets the phone's messages and its INVITE, for the next call.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
        invite_text.clear();
    }

    // The phone's messages so far that `wanted` takes.
    std::vector<message> received(const std::function<bool(const message&)>& wanted = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<message> out;
        for (const message& m : log)
            if (!wanted || wanted(m)) out.push_back(m);
        return out;
    }
    // Waits until `count` messages of the phone satisfy `wanted`.
    bool wait_count(const std::function<bool(const message&)>& wanted, size_t count,
                    std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        while (received(wanted).size() < count) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Our answer to the phone's INVITE ("183 Session Progress") with our
    // To tag, further header lines (each ending in CR LF) and, when asked,
    // an answer to the phone's offer.
    std::string answer(const std::string& status, const std::string& to_tag, const std::string& headers = "",
                       bool sdp = false) {
        const std::string text = invite();
        const std::string body = sdp ? session() : std::string();
        return "SIP/2.0 " + status + "\r\n" + sip_via_lines(text) + "From: " + sip_header_value(text, "From") +
               "\r\nTo: " + sip_header_value(text, "To") + ";tag=" + to_tag + "\r\nCall-ID: " +
               sip_header_value(text, "Call-ID") + "\r\nCSeq: " + sip_header_value(text, "CSeq") + "\r\nContact: <" +
               uri("300") + ">\r\n" + headers + (sdp ? "Content-Type: application/sdp\r\n" : "") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Our request in the dialog of our To tag `to_tag`, to the phone's
    // Contact, with further header lines.
    std::string request(const std::string& method, int cseq, const std::string& to_tag,
                        const std::string& headers = "") {
        const std::string text = invite();
        const std::string contact = sip_header_value(text, "Contact");
        const size_t open = contact.find('<');
        const std::string target =
            open == std::string::npos ? contact : contact.substr(open + 1, contact.find('>', open) - open - 1);
        return method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + address + ":" + std::to_string(port) +
               ";branch=z9hG4bK-fe" + std::to_string(++branches) + "\r\nFrom: " + sip_header_value(text, "To") +
               ";tag=" + to_tag + "\r\nTo: " + sip_header_value(text, "From") + "\r\nCall-ID: " +
               sip_header_value(text, "Call-ID") + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
               "\r\nContact: <" + uri("300") + ">\r\nMax-Forwards: 70\r\n" + headers + "Content-Length: 0\r\n\r\n";
    }

    // Our answer to a request of the phone: its Via, From, Call-ID and
    // CSeq, its To with a tag of ours when it has none, further header
    // lines and, when asked, an answer to an offer.
    std::string answer_request(const std::string& request, const std::string& status, const std::string& headers = "",
                               bool sdp = false) const {
        std::string to = sip_header_value(request, "To");
        if (tag_of(to).empty()) to += ";tag=fe-answer";
        const std::string body = sdp ? session() : std::string();
        return "SIP/2.0 " + status + "\r\n" + sip_via_lines(request) + "From: " + sip_header_value(request, "From") +
               "\r\nTo: " + to + "\r\nCall-ID: " + sip_header_value(request, "Call-ID") + "\r\nCSeq: " +
               sip_header_value(request, "CSeq") + "\r\n" + headers +
               (body.empty() ? "" : "Content-Type: application/sdp\r\n") + "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // A REFER outside any dialog from this far end asking the phone
    // (`phone`, "host:port") to call `target` (click to dial), with the
    // Call-ID given.
    std::string refer_outside_dialog(const std::string& phone_address, const std::string& call_id,
                                     const std::string& target) const {
        const std::string here = address + ":" + std::to_string(port);
        return "REFER sip:201@" + phone_address + " SIP/2.0\r\nVia: SIP/2.0/UDP " + here +
               ";branch=z9hG4bK-ctd-refer\r\nFrom: <sip:ctd@" + here + ">;tag=ctd\r\nTo: <sip:201@" + phone_address +
               ">\r\nCall-ID: " + call_id + "\r\nCSeq: 1 REFER\r\nContact: <sip:ctd@" + here +
               ">\r\nMax-Forwards: 70\r\nRefer-To: <" + target + ">\r\nReferred-By: <sip:ctd@" + address +
               ">\r\nContent-Length: 0\r\n\r\n";
    }

    // Sends a message to the phone (where its INVITE came from).
    bool send(const std::string& text) {
        sockaddr_in to{};
        {
            std::lock_guard<std::mutex> lock(mutex);
            to = phone;
        }
        return to.sin_port != 0 && sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                          sizeof to) == static_cast<ssize_t>(text.size());
    }

    // Sends a request of our own to the phone at host:port before any
    // INVITE of the phone showed where it is (a REFER outside any call,
    // say); what send() sends later goes there too, until an INVITE comes.
    bool send_to(const std::string& host, int phone_port, const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(phone_port));
        if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            phone = to;
        }
        return send(text);
    }

    // Sends make(0), make(1), ... to the phone as `pace` says, until
    // `count` went or `longest` passed; how many went. Runs in the
    // caller's thread.
    int flood(int count, std::chrono::milliseconds longest, pacing pace, const std::function<std::string(int)>& make) {
        const auto start = clock_type::now();
        const auto end = start + longest;
        const auto step = std::chrono::microseconds(1000000 / (pace.per_second > 0 ? pace.per_second : 1));
        std::deque<clock_type::time_point> waiting;  // probes sent and not answered, oldest first
        int answered_before = probes_answered;
        int sent = 0;
        for (int n = 0; n < count; n++) {
            std::this_thread::sleep_until(start + step * n);
            for (;;) {
                const int now_answered = probes_answered;
                for (; answered_before < now_answered && !waiting.empty(); answered_before++) waiting.pop_front();
                answered_before = now_answered;
                while (!waiting.empty() && clock_type::now() - waiting.front() > 1s) waiting.pop_front();
                if (static_cast<int>(waiting.size()) < pace.window || clock_type::now() > end) break;
                std::this_thread::sleep_for(1ms);
            }
            if (clock_type::now() > end) break;
            sent += send(make(n));
            if ((n + 1) % pace.probe_every == 0 && send(probe(++probes))) waiting.push_back(clock_type::now());
        }
        return sent;
    }

    // Sends a probe and waits for its own answer (a late answer to an
    // earlier probe of the flood does not count): the phone has then taken
    // everything sent before. False when no answer came in time.
    bool drained(std::chrono::milliseconds within) {
        const int mine = ++probes;
        if (!send(probe(mine))) return false;
        const auto deadline = clock_type::now() + within;
        while (newest_probe_answered < mine) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The phone's messages so far, a line each (the first `limit`), for a
    // failure message.
    std::string summary(size_t limit = 60) {
        std::string out;
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < log.size() && i < limit; i++)
            out += log[i].first_line.substr(0, 80) + " | " + std::to_string(log[i].cseq) + " " + log[i].method +
                   " | to-tag " + log[i].to_tag.substr(0, 20) + " | " + std::to_string(log[i].size) + " bytes\n";
        if (log.size() > limit) out += "... " + std::to_string(log.size() - limit) + " more\n";
        return out;
    }

    std::string address;
    int port = -1;
    // The media port of our answers (a free one unless the test's media
    // peer sets its own), and lines of our own for their audio section
    // (each ending in CR LF; a k= line, say), set before the answer goes.
    int media_port = 0;
    std::string media_lines;
    // The To tag of the 487 that ends the INVITE after the phone's CANCEL.
    std::string final_tag = "fe-ended";
    // Requests of these methods go unanswered, as a hostile far end leaves
    // them: the phone repeats each until its transaction runs out. Set
    // before the phone sends one.
    std::set<std::string> unanswered;
    // The answer to a request of the phone (its whole text) in place of the
    // usual one; an empty text leaves the usual one. Called on the far end's
    // own thread. Set before the phone sends one.
    std::function<std::string(const std::string&)> responder;

private:
    static std::string tag_of(const std::string& value) { return sip_parameter(value, "tag"); }

    std::string session() const {
        return "v=0\r\no=far 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
               std::to_string(media_port) + " RTP/AVP 0\r\n" + media_lines + "a=rtpmap:0 PCMU/8000\r\n";
    }

    // The n-th OPTIONS outside the call that paces a flood.
    std::string probe(int n) {
        int phone_port = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            phone_port = ntohs(phone.sin_port);
        }
        const std::string phone_uri = "sip:201@127.0.0.1:" + std::to_string(phone_port);
        const std::string here = address + ":" + std::to_string(port);
        return "OPTIONS " + phone_uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + here + ";branch=z9hG4bK-probe" +
               std::to_string(n) + "\r\nFrom: <sip:far@" + here + ">;tag=probe\r\nTo: <" + phone_uri +
               ">\r\nCall-ID: probe-" + std::to_string(n) + "@far\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
               "Content-Length: 0\r\n\r\n";
    }

    void reply(const std::string& text, const sockaddr_in& to) {
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void take(const std::string& text, const sockaddr_in& from) {
        message m;
        m.when = clock_type::now();
        m.first_line = text.substr(0, text.find("\r\n"));
        const std::string cseq = sip_header_value(text, "CSeq");
        m.cseq = atoi(cseq.c_str());
        m.method = cseq.substr(cseq.find(' ') + 1);
        m.call_id = sip_header_value(text, "Call-ID");
        m.from_tag = tag_of(sip_header_value(text, "From"));
        m.to_tag = tag_of(sip_header_value(text, "To"));
        m.branch = sip_parameter(sip_header_value(text, "Via"), "branch");
        m.size = text.size();
        if (text.size() <= 2048) m.text = text;
        if (m.call_id.compare(0, 6, "probe-") == 0) {
            const int n = atoi(m.call_id.c_str() + 6);
            if (n > newest_probe_answered) newest_probe_answered = n;
            probes_answered++;
            return;
        }
        bool first_invite = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(m);
            if (m.is_request("INVITE") && m.to_tag.empty() && invite_text.empty()) {
                invite_text = text;
                phone = from;
                first_invite = true;
            }
        }
        if (!answers || m.first_line.compare(0, 8, "SIP/2.0 ") == 0 || m.is_request("ACK") ||
            unanswered.count(m.first_line.substr(0, m.first_line.find(' '))))
            return;
        if (responder) {
            const std::string own = responder(text);
            if (!own.empty()) return reply(own, from);
        }
        if (m.is_request("INVITE") && m.to_tag.empty()) {
            if (first_invite || m.call_id == sip_header_value(invite(), "Call-ID"))
                reply(answer_request(text, "100 Trying"), from);
            return;
        }
        if (m.is_request("INVITE")) return reply(answer_request(text, "200 OK", "", true), from);
        reply(answer_request(text, "200 OK"), from);
        if (m.is_request("CANCEL")) reply(answer("487 Request Terminated", final_tag), from);
    }

    void run() {
        std::string buffer(65536, '\0');
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(fd, &buffer[0], buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0) take(buffer.substr(0, static_cast<size_t>(n)), from);
        }
    }

    bool answers = true;
    int fd = -1;
    int branches = 0;
    int probes = 0;
    std::atomic<int> probes_answered{0};
    std::atomic<int> newest_probe_answered{0};  // the highest probe number answered
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    sockaddr_in phone{};
    std::string invite_text;
    std::vector<message> log;
};

}  // namespace system_test

#endif
