// A registrar of a system test that takes its time over UDP: each REGISTER
// is answered `delay` after it came, with 401 and a digest challenge when it
// carries no Authorization, else with 200 granting `expires` seconds to its
// Contact (the credentials are not checked). A repetition of a REGISTER
// already answered gets the same answer again, as a server transaction
// gives it; one that comes while the answer waits is absorbed. It keeps
// what it sent, with the time, for the test to read. A 200 may list other
// bindings of the address of record beside the phone's own (`list_others`),
// as a registrar with many devices on one account does. With `received`
// set, its answers say that the REGISTER came from that address (the top
// Via's received and rport), as a registrar does for a phone behind a NAT.
// Bound in the network namespace of the thread that opens it.
//
// Requests other than REGISTER are answered never; their first lines are
// kept (other_requests), so that a test sees a call's INVITE arrive.
//
// A test may also hold each answer until a counter of its own has grown by
// so much since the request came (hold_for): a registrar slow in step with
// a flood, so that the phone's REGISTER waits while a given number of the
// flood's packets go through the phone, however fast the machine is.
//
// With `trying` set it answers each new REGISTER 100 Trying at once, and
// a repetition that comes while the final answer waits gets the 100 again.
// With `finals_to_lose` set its first final answers (that many) are lost on
// the way, as a datagram may be: kept, so that a repetition of their
// REGISTER gets them (and they count as sent then), but not sent.
//
// With `proxy_realm` set it also plays an outbound proxy in front of the
// registrar that asks for credentials of its own: a REGISTER without a
// Proxy-Authorization of that realm gets 407 first, and only one with the
// credentials of both realms is granted.
//
// A flood test judges the challenges that reached the phone through lid
// (challenges_received): each must draw the REGISTER with credentials
// (unanswered_challenges).
#ifndef TESTS_SYSTEM_SLOW_REGISTRAR_H
#define TESTS_SYSTEM_SLOW_REGISTRAR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/display_requests.h"
#include "system/lid_process.h"
#include "system/test_requests.h"

namespace system_test {

// The settings records of a phone whose identity 201 (password pw201)
// registers at `registrar` (host:port), with SIP on `sip_port`, static NAT
// detection and its web server on free ports of its own, off the host's 80
// and 443; `extra` records follow.
inline std::vector<std::string> settings_registering_at(const std::string& registrar, int sip_port,
                                                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> settings = wizard_answer_records();
    settings.insert(settings.end(), {"use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
                                     "ip_adr:RW:127.0.0.1", "nat_detection:RW:static", "user_name1:RW:201",
                                     "user_pass1:RW:pw201", "user_host1:RW:" + registrar,
                                     "http_port:RW:" + std::to_string(test_support::free_port()),
                                     "https_port:RW:" + std::to_string(test_support::free_port())});
    settings.insert(settings.end(), extra.begin(), extra.end());
    return settings;
}

class slow_registrar {
public:
    // One answer the registrar sent to a new REGISTER (not a repetition).
    struct answer {
        clock_type::time_point when;
        int status;           // 407, 401 or 200
        std::string call_id;
        int cseq;
        long counted;  // how much the hold's counter grew while it waited
    };

    ~slow_registrar() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) close(fd);
    }

    bool open(const std::string& address_text, std::chrono::milliseconds answer_delay, int granted_seconds) {
        address = address_text;
        delay = answer_delay;
        expires = granted_seconds;
        port = 0;
        fd = bind_udp(address, port);
        if (fd < 0) return false;
        worker = std::thread([this] { run(); });
        return true;
    }

    // From now on each answer also waits until counter() has grown by
    // `growth` since its request came, `longest` at most.
    void hold_for(std::function<long()> counter, long growth, std::chrono::milliseconds longest) {
        std::lock_guard<std::mutex> lock(mutex);
        hold = std::move(counter);
        hold_growth = growth;
        hold_longest = longest;
    }

    // Each 200 lists `count` other bindings (a Contact line each, of other
    // devices, granted an hour), the phone's own first or last among them,
    // and no Expires header.
    void list_others(int count, bool last) {
        std::lock_guard<std::mutex> lock(mutex);
        others = count;
        own_last = last;
    }

    std::vector<answer> answers() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    // The first lines of the requests other than REGISTER that came, in order.
    std::vector<std::string> other_requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return others_received;
    }
    // The times of the 200s, in order.
    std::vector<clock_type::time_point> grants() {
        std::vector<clock_type::time_point> out;
        for (const answer& a : answers())
            if (a.status == 200) out.push_back(a.when);
        return out;
    }
    // A challenge (401 to a REGISTER) that reached the phone, when lid
    // handed it over.
    struct challenge {
        clock_type::time_point when;
        std::string call_id;
        int cseq;
    };
    // The challenges of `reached` that drew no REGISTER with credentials, a
    // line each: the registrar's next answer in the challenge's Call-ID is
    // not a 200 (there is none, or a new challenge when the phone dropped
    // this one and started over).
    std::vector<std::string> unanswered_challenges(const std::vector<challenge>& reached,
                                                   clock_type::time_point flood_start) {
        const std::vector<answer> all = answers();
        std::vector<std::string> out;
        for (const challenge& c : reached) {
            const answer* next = nullptr;
            for (const answer& a : all)
                if (a.call_id == c.call_id && a.cseq > c.cseq && (!next || a.cseq < next->cseq)) next = &a;
            if (!next || next->status != 200)
                out.push_back("the challenge to CSeq " + std::to_string(c.cseq) + " that reached the phone " +
                              std::to_string(std::chrono::duration<double>(c.when - flood_start).count()) +
                              " s into the flood drew no REGISTER with credentials");
        }
        return out;
    }

    // The grants between `from` and `to`, and the longest time without a
    // new one then (counted from the last grant before `from`, or from
    // `from`, up to `to`): past the seconds granted, the registration lapsed.
    struct renewal_count {
        int renewals = 0;
        double longest_gap = 0;
    };
    renewal_count renewals(clock_type::time_point from, clock_type::time_point to) {
        renewal_count out;
        clock_type::time_point last = from;
        for (const clock_type::time_point g : grants()) {
            if (g > to) break;
            if (g >= from) {
                out.renewals++;
                out.longest_gap = std::max(out.longest_gap, std::chrono::duration<double>(g - last).count());
            }
            last = g;
        }
        out.longest_gap = std::max(out.longest_gap, std::chrono::duration<double>(to - last).count());
        return out;
    }

    // What came and went, a line each, for a failure message.
    std::string log() {
        std::lock_guard<std::mutex> lock(mutex);
        return history;
    }
    // How many new REGISTERs came (each transaction once, whatever its
    // repetitions).
    size_t registers() {
        std::lock_guard<std::mutex> lock(mutex);
        return transactions.size();
    }

    std::string address;
    int port = -1;
    // The address the answers' top Via says the REGISTER came from; empty:
    // the Vias are returned as they came. Set before open.
    std::string received;
    // The realm of the proxy in front; empty: none. Set before open.
    std::string proxy_realm;
    // Set before open (see above).
    bool trying = false;
    int finals_to_lose = 0;

private:
    struct waiting {
        clock_type::time_point came;
        std::string branch;
        sockaddr_in to;
        long count;  // the hold's counter when it came
    };
    struct transaction {
        std::string text;  // the answer, empty while it waits
        int status = 0;
        bool lost = false;  // its first send was lost: the next one counts as sent
    };

    static std::string header(const std::string& message, const std::string& name) {
        const std::string key = "\r\n" + name + ":";
        const size_t at = message.find(key);
        if (at == std::string::npos) return std::string();
        size_t start = at + key.size();
        while (start < message.size() && message[start] == ' ') start++;
        return message.substr(start, message.find("\r\n", start) - start);
    }

    static std::string branch_of(const std::string& message) {
        const std::string via = header(message, "Via");
        const size_t at = via.find("branch=");
        if (at == std::string::npos) return std::string();
        const size_t start = at + 7;
        return via.substr(start, via.find_first_of(";, ", start) - start);
    }

    // Whether the request carries credentials of the proxy's realm.
    bool passes_proxy(const std::string& request) const {
        if (proxy_realm.empty()) return true;
        return header(request, "Proxy-Authorization").find("realm=\"" + proxy_realm + "\"") != std::string::npos;
    }

    // The 100 Trying to a request: its Vias, From, To, Call-ID and CSeq.
    static std::string trying_text(const std::string& request) {
        return "SIP/2.0 100 Trying\r\n" + sip_via_lines(request) + "From: " + header(request, "From") + "\r\nTo: " +
               header(request, "To") + "\r\nCall-ID: " + header(request, "Call-ID") + "\r\nCSeq: " +
               header(request, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    }

    std::string answer_text(const std::string& request, int& status) {
        const bool proxy_passed = passes_proxy(request);
        const bool granted = proxy_passed && !header(request, "Authorization").empty();
        status = !proxy_passed ? 407 : granted ? 200 : 401;
        std::string to = header(request, "To");
        if (to.find(";tag=") == std::string::npos) to += ";tag=slowreg";
        std::string text = status == 407   ? "SIP/2.0 407 Proxy Authentication Required\r\n"
                           : granted       ? "SIP/2.0 200 OK\r\n"
                                           : "SIP/2.0 401 Unauthorized\r\n";
        std::string vias = sip_via_lines(request);
        if (!received.empty()) {
            // A bare rport asks for the port the request came from.
            const size_t end = vias.find("\r\n");
            const size_t bare = vias.find(";rport");
            if (bare < end && (bare + 6 == end || vias[bare + 6] == ';')) vias.erase(bare, 6);
            vias.insert(vias.find("\r\n"), ";received=" + received + ";rport=5060");
        }
        text += vias + "From: " + header(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " +
                header(request, "Call-ID") + "\r\nCSeq: " + header(request, "CSeq") + "\r\n";
        if (granted) {
            // Without an Expires header when others are listed: only the
            // phone's own Contact tells what it was granted.
            std::string listed;
            for (int n = 0; n < others; n++)
                listed += "Contact: <sip:o" + std::to_string(n) + "@10.20." + std::to_string(n / 250) + "." +
                          std::to_string(n % 250 + 1) + ">;expires=3600\r\n";
            const std::string own = "Contact: " + header(request, "Contact") + ";expires=" + std::to_string(expires) + "\r\n";
            text += own_last ? listed + own : own + listed;
            if (others == 0) text += "Expires: " + std::to_string(expires) + "\r\n";
        } else if (status == 407) {
            text += "Proxy-Authenticate: Digest realm=\"" + proxy_realm + "\", nonce=\"p" + std::to_string(++nonce) +
                    "abcdef\", algorithm=MD5\r\n";
        } else {
            text += "WWW-Authenticate: Digest realm=\"slow.test\", nonce=\"" + std::to_string(++nonce) +
                    "abcdef\", algorithm=MD5\r\n";
        }
        return text + "Content-Length: 0\r\n\r\n";
    }

    void send_text(const std::string& text, const sockaddr_in& to) {
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void take(const std::string& request, const sockaddr_in& from) {
        if (request.compare(0, 8, "SIP/2.0 ") == 0) return;
        if (request.compare(0, 9, "REGISTER ") != 0) {
            std::lock_guard<std::mutex> lock(mutex);
            others_received.push_back(request.substr(0, request.find("\r\n")));
            return;
        }
        const std::string branch = branch_of(request);
        std::lock_guard<std::mutex> lock(mutex);
        const auto known = transactions.find(branch);
        if (known != transactions.end()) {
            transaction& t = known->second;
            if (!t.text.empty()) {
                send_text(t.text, from);
                if (t.lost) {
                    t.lost = false;
                    sent.push_back({clock_type::now(), t.status, header(request, "Call-ID"),
                                    atoi(header(request, "CSeq").c_str()), 0});
                }
            } else if (trying)
                send_text(trying_text(request), from);
            history += "REGISTER CSeq " + header(request, "CSeq") + " again\n";
            return;
        }
        transactions[branch] = transaction{};
        requests[branch] = request;
        if (trying) send_text(trying_text(request), from);
        queue.push_back({clock_type::now(), branch, from, hold ? hold() : 0});
        history += "REGISTER CSeq " + header(request, "CSeq") +
                   (header(request, "Authorization").empty() ? "" : " with credentials") +
                   (header(request, "Proxy-Authorization").empty() ? "" : " with the proxy's credentials") + "\n";
    }

    void answer_due() {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = clock_type::now();
        // Every answer waits as long, and a counter only grows: the queue
        // stays in order.
        while (!queue.empty()) {
            const waiting w = queue.front();
            const long counted = hold ? hold() - w.count : 0;
            if (now < w.came + delay || (hold && counted < hold_growth && now < w.came + hold_longest)) break;
            queue.erase(queue.begin());
            int status = 0;
            const std::string& request = requests[w.branch];
            const std::string text = answer_text(request, status);
            transactions[w.branch].text = text;
            transactions[w.branch].status = status;
            if (finals_to_lose > 0) {
                finals_to_lose--;
                transactions[w.branch].lost = true;
                history += std::to_string(status) + " to CSeq " + header(request, "CSeq") + " lost on the way\n";
                requests.erase(w.branch);
                continue;
            }
            send_text(text, w.to);
            sent.push_back({now, status, header(request, "Call-ID"), atoi(header(request, "CSeq").c_str()), counted});
            history += std::to_string(status) + " to CSeq " + header(request, "CSeq") +
                       (hold ? ", the counter grew by " + std::to_string(counted) : std::string()) + "\n";
            requests.erase(w.branch);
        }
    }

    void run() {
        while (!stopping) {
            answer_due();
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[65536];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0) take(std::string(buffer, static_cast<size_t>(n)), from);
        }
    }

    int fd = -1;
    std::chrono::milliseconds delay{0};
    int expires = 0;
    int nonce = 0;
    int others = 0;
    bool own_last = false;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::function<long()> hold;
    long hold_growth = 0;
    std::chrono::milliseconds hold_longest{0};
    std::vector<waiting> queue;  // in the order they came
    std::map<std::string, transaction> transactions;  // by branch
    std::map<std::string, std::string> requests;      // waiting ones, by branch
    std::vector<answer> sent;
    std::vector<std::string> others_received;
    std::string history;
};

// The challenges (401 to a REGISTER) that lid handed the phone between
// `from` and `to`, from what the relay kept, each once (a repeated
// REGISTER draws its challenge again).
// Starts lid with the phone registering at `registrar`, with SIP on
// `sip_port`, its log going out at level 5 (its events among it), and the
// `extra` settings records; an empty text when all went well, else what went
// wrong (see start_with_relay).
inline std::string start_registering_at(lid_process& lid, std::unique_ptr<recording_relay>& relay,
                                        const slow_registrar& registrar, int sip_port,
                                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> records = {"log_level:RW:5", "syslog_server:RW:" + own_address(98)};
    records.insert(records.end(), extra.begin(), extra.end());
    return start_with_relay(
        lid, relay, settings_registering_at(registrar.address + ":" + std::to_string(registrar.port), sip_port, records));
}

inline std::vector<slow_registrar::challenge> challenges_received(recording_relay& relay, clock_type::time_point from,
                                                                  clock_type::time_point to) {
    std::vector<slow_registrar::challenge> out;
    for (const recording_relay::stamped& s : relay.stamped_from_lid()) {
        const lpcp_message& m = s.message;
        if (s.when < from || s.when > to || !m.is_request("TUNNEL UDP PDU") ||
            m.body.compare(0, 12, "SIP/2.0 401 ") != 0)
            continue;
        const std::string cseq = sip_header_value(m.body, "CSeq");
        if (cseq.find(" REGISTER") == std::string::npos) continue;
        const slow_registrar::challenge c{s.when, sip_header_value(m.body, "Call-ID"), std::atoi(cseq.c_str())};
        if (std::none_of(out.begin(), out.end(), [&c](const slow_registrar::challenge& o) {
                return o.call_id == c.call_id && o.cseq == c.cseq;
            }))
            out.push_back(c);
    }
    return out;
}

}  // namespace system_test

#endif
