// A notifier of a system test over UDP that ends each subscription when its
// grant runs out, as a notifier may: a SUBSCRIBE without To tag starts a
// subscription, granted the seconds set for its Event package (or what it
// asked, when less) in a 200 with a To tag of its own; a SUBSCRIBE in a
// dialog whose grant has not run out is granted again, and one in a dialog
// whose grant ran out (or that it never made) gets 481. Expires 0 ends a
// subscription with a 200. A repetition of a request gets the answer the
// first got. It sends a NOTIFY only when the test asks (notify): in each
// live dialog of a package, with the state and body given; one whose state
// is "terminated" ends the dialog there, so that a SUBSCRIBE in it gets
// 481. It may also send NOTIFYs that mimic a dialog's but are not of it
// (notify_outside).
//
// Its clock is the test's plus the time the test moved the phone's clock
// forward (skip, called before the phone is told): it sees the time the
// phone sees, so that a test can run minutes of subscriptions in seconds.
// It keeps every grant and refusal, with that time, for the test to judge.
// Bound in the network namespace of the thread that opens it.
#ifndef TESTS_SYSTEM_LAPSING_NOTIFIER_H
#define TESTS_SYSTEM_LAPSING_NOTIFIER_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/lid_process.h"
#include "system/test_requests.h"

namespace system_test {

class lapsing_notifier {
public:
    // One answer to a new SUBSCRIBE (not a repetition).
    struct answer {
        clock_type::time_point when;  // on the notifier's clock
        int status;                   // 200 or 481
        std::string event;            // the package, as the Event header names it
        std::string call_id;
        bool in_dialog;    // the SUBSCRIBE carried a To tag
        int granted = 0;   // seconds, for a 200
    };

    ~lapsing_notifier() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (fd >= 0) close(fd);
    }

    // Grants `seconds` to each SUBSCRIBE of `event` from now on (the hour
    // to a package not named).
    void grant(const std::string& event, int seconds) {
        std::lock_guard<std::mutex> lock(mutex);
        grants_by_event[event] = seconds;
    }

    bool open(const std::string& address_text) {
        address = address_text;
        port = 0;
        fd = bind_udp(address, port);
        if (fd < 0) return false;
        worker = std::thread([this] { run(); });
        return true;
    }

    std::string target(const std::string& user) const {
        return "sip:" + user + "@" + address + ":" + std::to_string(port);
    }

    // The notifier's time: the test's plus what was skipped.
    clock_type::time_point now() const {
        return clock_type::now() + std::chrono::milliseconds(skipped.load());
    }
    void skip(int ms) { skipped += ms; }

    std::vector<answer> answers() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    // The answers to SUBSCRIBEs without To tag (new dialogs) of one
    // package, from `from` on (the notifier's time).
    std::vector<answer> new_dialogs(const std::string& event, clock_type::time_point from) {
        std::vector<answer> out;
        for (const answer& a : answers())
            if (a.event == event && !a.in_dialog && a.when >= from) out.push_back(a);
        return out;
    }

    // Sends a NOTIFY in each live dialog of the package with the
    // Subscription-State `state`, and the body of that type when one is
    // given; a state "terminated..." ends the dialog. Returns how many it
    // sent.
    int notify(const std::string& event, const std::string& state, const std::string& type = std::string(),
               const std::string& body = std::string()) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        const clock_type::time_point at = now();
        for (auto it = dialogs.begin(); it != dialogs.end();) {
            // A dialog whose grant ran out is over.
            const auto grant = live.find(it->first);
            if (grant == live.end() || at >= grant->second) {
                it = dialogs.erase(it);
                continue;
            }
            if (it->second.event != event) {
                ++it;
                continue;
            }
            send_notify(it->second, it->second.call_id, it->second.notifier_to, it->second.phone_from, state, type,
                        body);
            n++;
            history += "NOTIFY " + state + " in " + it->second.call_id + "\n";
            if (state.compare(0, 10, "terminated") == 0) {
                live.erase(it->first);
                it = dialogs.erase(it);
            } else {
                ++it;
            }
        }
        return n;
    }
    // For each live dialog of the package, `count` NOTIFYs with that state
    // that are not of the dialog: in turn another Call-ID, another tag of
    // the notifier, another tag of the phone and none. The dialogs stay.
    void notify_outside(const std::string& event, const std::string& state, int count) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& entry : dialogs) {
            dialog& d = entry.second;
            if (d.event != event) continue;
            for (int i = 0; i < count; i++) {
                const std::string forged = "forged" + std::to_string(i);
                const std::string phone_untagged = d.phone_from.substr(0, d.phone_from.find(";tag="));
                switch (i % 4) {
                case 0: send_notify(d, forged + "-" + d.call_id, d.notifier_to, d.phone_from, state, "", ""); break;
                case 1:
                    send_notify(d, d.call_id, d.notifier_to.substr(0, d.notifier_to.find(";tag=")) + ";tag=" + forged,
                                d.phone_from, state, "", "");
                    break;
                case 2: send_notify(d, d.call_id, d.notifier_to, phone_untagged + ";tag=" + forged, state, "", ""); break;
                default: send_notify(d, d.call_id, d.notifier_to, phone_untagged, state, "", ""); break;
                }
            }
            history += std::to_string(count) + " NOTIFYs " + state + " outside " + d.call_id + "\n";
        }
    }

    // For one package between `from` and `to`: how many 200s it sent, and
    // the longest stretch without a subscription whose grant still ran.
    struct coverage {
        int grants = 0;
        double longest_lapse = 0;  // seconds
    };
    coverage covered(const std::string& event, clock_type::time_point from, clock_type::time_point to) {
        coverage out;
        clock_type::time_point live_until = from;
        for (const answer& a : answers()) {
            if (a.event != event || a.status != 200 || a.when > to) continue;
            if (a.when >= from) {
                out.grants++;
                if (a.when > live_until)
                    out.longest_lapse =
                        std::max(out.longest_lapse, std::chrono::duration<double>(a.when - live_until).count());
            }
            live_until = std::max(live_until, a.when + std::chrono::seconds(a.granted));
        }
        if (to > live_until)
            out.longest_lapse = std::max(out.longest_lapse, std::chrono::duration<double>(to - live_until).count());
        return out;
    }

    // What came and went, a line each, for a failure message.
    std::string log() {
        std::lock_guard<std::mutex> lock(mutex);
        return history;
    }

    std::string address;
    int port = -1;

private:
    // A dialog the notifier made: what its NOTIFYs carry and where they go.
    struct dialog {
        std::string event, call_id;
        std::string notifier_to;  // the SUBSCRIBE's To with the notifier's tag: From of a NOTIFY
        std::string phone_from;   // the SUBSCRIBE's From: To of a NOTIFY
        std::string contact;      // the phone's Contact URI: Request-URI of a NOTIFY
        sockaddr_in phone{};
    };

    void send_notify(const dialog& d, const std::string& call_id, const std::string& from, const std::string& to,
                     const std::string& state, const std::string& type, const std::string& body) {
        const std::string n = std::to_string(++notifies);
        const std::string text =
            "NOTIFY " + d.contact + " SIP/2.0\r\nVia: SIP/2.0/UDP " + address + ":" + std::to_string(port) +
            ";branch=z9hG4bKln" + n + "\r\nFrom: " + from + "\r\nTo: " + to + "\r\nCall-ID: " + call_id + "\r\nCSeq: " +
            n + " NOTIFY\r\nContact: <sip:notifier@" + address + ":" + std::to_string(port) +
            ">\r\nMax-Forwards: 70\r\nEvent: " + d.event + "\r\nSubscription-State: " + state + "\r\n" +
            (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "Content-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&d.phone), sizeof d.phone);
    }

    static std::string tag_of(const std::string& value) {
        const size_t at = value.find(";tag=");
        if (at == std::string::npos) return std::string();
        return value.substr(at + 5, value.find_first_of(";> ", at + 5) - at - 5);
    }

    static std::string branch_of(const std::string& message) {
        const std::string via = sip_header_value(message, "Via");
        const size_t at = via.find("branch=");
        if (at == std::string::npos) return std::string();
        return via.substr(at + 7, via.find_first_of(";, ", at + 7) - at - 7);
    }

    // The answer to a new SUBSCRIBE from `from`; records it.
    std::string answer_text(const std::string& request, const sockaddr_in& from) {
        const clock_type::time_point at = now();
        const std::string event = sip_header_value(request, "Event").substr(0, sip_header_value(request, "Event").find(';'));
        const std::string call_id = sip_header_value(request, "Call-ID");
        std::string to = sip_header_value(request, "To");
        const std::string to_tag = tag_of(to);
        const int asked = atoi(sip_header_value(request, "Expires").c_str());
        const auto set = grants_by_event.find(event);
        const int offered = set == grants_by_event.end() ? 3600 : set->second;
        const int granted = std::min(asked, offered);
        int status = 200;
        if (to_tag.empty()) {
            to += ";tag=ln" + std::to_string(++tags);
            live[call_id + ";" + tag_of(to)] = at + std::chrono::seconds(granted);
            std::string contact = sip_header_value(request, "Contact");
            contact = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
            dialogs[call_id + ";" + tag_of(to)] = {event, call_id, to, sip_header_value(request, "From"), contact, from};
        } else {
            const auto dialog = live.find(call_id + ";" + to_tag);
            if (dialog == live.end() || at >= dialog->second) {
                status = 481;
                if (dialog != live.end()) live.erase(dialog);
                dialogs.erase(call_id + ";" + to_tag);
            } else {
                dialog->second = at + std::chrono::seconds(granted);
            }
        }
        if (status == 200 && granted == 0) {
            live.erase(call_id + ";" + tag_of(to));
            dialogs.erase(call_id + ";" + tag_of(to));
        }
        sent.push_back({at, status, event, call_id, !to_tag.empty(), status == 200 ? granted : 0});
        history += std::to_string(std::chrono::duration<double>(at.time_since_epoch()).count()) + " " + event +
                   (to_tag.empty() ? " new" : " in dialog") + " CSeq " + sip_header_value(request, "CSeq") + " Call-ID " +
                   call_id + ": " + std::to_string(status) + (status == 200 ? " for " + std::to_string(granted) + " s" : "") +
                   "\n";
        return std::string(status == 200 ? "SIP/2.0 200 OK\r\n" : "SIP/2.0 481 Call Does Not Exist\r\n") +
               sip_via_lines(request) + "From: " + sip_header_value(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " +
               call_id + "\r\nCSeq: " + sip_header_value(request, "CSeq") + "\r\n" +
               (status == 200 ? "Contact: <sip:notifier@" + address + ":" + std::to_string(port) + ">\r\nExpires: " +
                                    std::to_string(granted) + "\r\n"
                              : std::string()) +
               "Content-Length: 0\r\n\r\n";
    }

    void take(const std::string& request, const sockaddr_in& from) {
        if (request.compare(0, 10, "SUBSCRIBE ") != 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        const std::string branch = branch_of(request);
        auto known = transactions.find(branch);
        if (known == transactions.end()) known = transactions.emplace(branch, answer_text(request, from)).first;
        sendto(fd, known->second.data(), known->second.size(), 0, reinterpret_cast<const sockaddr*>(&from),
               sizeof from);
    }

    void run() {
        while (!stopping) {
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
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<long> skipped{0};
    std::map<std::string, int> grants_by_event;
    std::mutex mutex;
    std::map<std::string, clock_type::time_point> live;  // Call-ID;To tag: when its grant runs out
    std::map<std::string, dialog> dialogs;               // Call-ID;To tag: the live dialog's parts
    std::map<std::string, std::string> transactions;     // branch: the answer
    std::vector<answer> sent;
    std::string history;
    int tags = 0;
    int notifies = 0;
};

}  // namespace system_test

#endif
