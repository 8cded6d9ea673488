// A phone that takes calls, for the system tests of incoming calls: the
// real daemon on a simulated board runs the real phone application; sipp
// calls it (directly, or through kamailio as proxy and registrar) and the
// test answers as the user interface would, with the phone's test request
// "TEST COMMAND". The phone's log (its syslog datagrams through the
// recording relay) shows the stack's events ("Stack event: " and the word,
// subject and arguments separated by '|'); the relay shows the requests to
// the daemon's media.
#ifndef TESTS_SYSTEM_INCOMING_CALL_FLOWS_H
#define TESTS_SYSTEM_INCOMING_CALL_FLOWS_H

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/display_requests.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"
#include "system/private_network.h"
#include "system/sipp_peer.h"
#include "system/test_requests.h"

namespace system_test {

// Pieces of sipp scenarios. Lines end in LF here; sipp sends CR LF.
namespace sipp_text {

// A repeated INVITE is taken while the ACK is awaited (taking_repeated_invites).
inline std::string scenario(const std::string& steps) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"call\">\n" +
           taking_repeated_invites(steps) + "</scenario>\n";
}

inline std::string send(const std::string& message, bool retransmit = false) {
    return std::string("<send") + (retransmit ? " retrans=\"500\"" : "") + "><![CDATA[\n" + message + "\n]]></send>\n";
}

inline std::string recv_response(int status, bool optional = false) {
    return "<recv response=\"" + std::to_string(status) + "\"" + (optional ? " optional=\"true\"" : "") +
           " rrs=\"true\"/>\n";
}

inline std::string recv_request(const std::string& method) { return "<recv request=\"" + method + "\"/>\n"; }

inline std::string pause(int ms) { return "<pause milliseconds=\"" + std::to_string(ms) + "\"/>\n"; }

// An audio offer or answer: payload types, direction line (empty for none)
// and connection address.
inline std::string sdp(const std::string& formats = "0 101", const std::string& direction = "",
                       const std::string& address = "[media_ip]") {
    std::string s = "v=0\no=caller 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 " + address + "\nt=0 0\nm=audio [media_port] RTP/AVP " +
                    formats + "\n";
    if (formats.find('0') == 0) s += "a=rtpmap:0 PCMU/8000\n";
    if (formats.find("101") != std::string::npos) s += "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\n";
    if (!direction.empty()) s += "a=" + direction + "\n";
    return s;
}

// The INVITE's branch, which its CANCEL and the ACK of a failure repeat.
inline const std::string invite_branch = "z9hG4bK-inv-[pid]-[call_number]";

struct dialog {
    std::string call_id = "[call_id]";  // sipp maps its messages by it
    std::string from = "\"Caller\" <sip:caller@[local_ip]:[local_port]>";
    std::string from_tag = "[pid]SIPpTag00[call_number]";
    std::string user = "201";  // the phone's identity called
    std::string to_params;     // URI parameters of the To (";intercom=true")
    int cseq = 1;              // of the INVITE
    std::string branch = invite_branch;
};

inline std::string invite(const dialog& d, const std::string& headers, const std::string& body) {
    return "INVITE sip:" + d.user + "@[remote_ip]:[remote_port] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=" +
           d.branch + "\n"
           "From: " + d.from + ";tag=" + d.from_tag + "\nTo: <sip:" + d.user + "@[remote_ip]:[remote_port]" + d.to_params +
           ">\nCall-ID: " + d.call_id + "\nCSeq: " + std::to_string(d.cseq) + " INVITE\nContact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + headers +
           (body.empty() ? "" : "Content-Type: application/sdp\n") + "Content-Length: [len]\n\n" + body;
}

// A request inside the dialog that the INVITE opened (To with the phone's
// tag), to the phone's Contact.
inline std::string in_dialog(const dialog& d, const std::string& method, int cseq, const std::string& headers = "",
                             const std::string& body = "", const std::string& type = "application/sdp") {
    return method + " [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\nFrom: " +
           d.from + ";tag=" + d.from_tag + "\nTo: <sip:" + d.user + "@[remote_ip]:[remote_port]>[peer_tag_param]\nCall-ID: " +
           d.call_id + "\nCSeq: " + std::to_string(cseq) + " " + method +
           "\nContact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + headers +
           (body.empty() ? "" : "Content-Type: " + type + "\n") + "Content-Length: [len]\n\n" + body;
}

// The ACK of a non-2xx final answer: the INVITE's branch and CSeq.
inline std::string failure_ack(const dialog& d) {
    return "ACK sip:" + d.user + "@[remote_ip]:[remote_port] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=" +
           d.branch + "\n"
           "From: " + d.from + ";tag=" + d.from_tag + "\nTo: <sip:" + d.user + "@[remote_ip]:[remote_port]" + d.to_params +
           ">[peer_tag_param]\nCall-ID: " + d.call_id + "\nCSeq: " + std::to_string(d.cseq) + " ACK\nMax-Forwards: 70\nContent-Length: 0\n";
}

// The CANCEL of the INVITE.
inline std::string cancel(const dialog& d) {
    return "CANCEL sip:" + d.user + "@[remote_ip]:[remote_port] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=" +
           d.branch + "\nFrom: " + d.from + ";tag=" + d.from_tag + "\nTo: <sip:" + d.user +
           "@[remote_ip]:[remote_port]>\nCall-ID: " + d.call_id + "\nCSeq: 1 CANCEL\nMax-Forwards: 70\nContent-Length: 0\n";
}

// A BYE of the INVITE's caller that names no dialog: To without tag, the
// INVITE's From and Call-ID.
inline std::string untagged_bye(const dialog& d, int cseq) {
    return "BYE sip:" + d.user + "@[remote_ip]:[remote_port] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: " + d.from + ";tag=" + d.from_tag + "\nTo: <sip:" + d.user + "@[remote_ip]:[remote_port]>\nCall-ID: " +
           d.call_id + "\nCSeq: " + std::to_string(cseq) + " BYE\nMax-Forwards: 70\nContent-Length: 0\n";
}

// A caller that waits for the phone's ringing answer, keeps waiting for
// `wait_ms`, then gives up with CANCEL.
inline std::string waiting_caller(int wait_ms) {
    dialog d;
    return send(invite(d, "", sdp()), true) + recv_response(100, true) + recv_response(180) + pause(wait_ms) +
           send(cancel(d)) + recv_response(200) + recv_response(487) + send(failure_ack(d));
}

// The answer to the request the phone just sent.
inline std::string answer(const std::string& status, const std::string& body = "") {
    return "SIP/2.0 " + status + "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:caller@[local_ip]:[local_port]>\n" +
           (body.empty() ? "" : "Content-Type: application/sdp\n") + "Content-Length: [len]\n\n" + body;
}

// A request outside any dialog from sipp to the phone's identity 201, with
// further header lines (each ending in a line break).
inline std::string outside_request(const std::string& method, const std::string& headers) {
    return method + " sip:201@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:server@[local_ip]:[local_port]>;tag=[pid]s\nTo: <sip:201@[remote_ip]:[remote_port]>\n"
           "Call-ID: [call_id]\nCSeq: 1 " + method + "\nContact: <sip:server@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n" + headers + "Content-Length: 0\n";
}

// A NOTIFY from the voicemail system outside any subscription: one new
// voice message for the mailbox's account.
inline std::string message_summary(const std::string& account) {
    return "NOTIFY sip:201@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:voicemail@[local_ip]:[local_port]>;tag=[pid]m\nTo: <sip:201@[remote_ip]:[remote_port]>\n"
           "Call-ID: [call_id]\nCSeq: 1 NOTIFY\nContact: <sip:voicemail@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
           "Event: message-summary\nSubscription-State: active;expires=600\n"
           "Content-Type: application/simple-message-summary\nContent-Length: [len]\n\n"
           "Messages-Waiting: yes\nMessage-Account: " + account + "\nVoice-Message: 1/0\n";
}

}  // namespace sipp_text

class incoming_call_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (sipp_path().empty()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
        if (with_proxy && (kamailio_path().empty() || kamcmd_path().empty()))
            GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
        if (own_network) {
            const std::string why = private_network::unavailable();
            if (!why.empty()) GTEST_SKIP() << why;
            network = std::make_unique<private_network>("calls");
            ASSERT_TRUE(network->entered()) << network->error();
            lid.run_in_namespace(network->name());
        }
        sip_port = free_sip_port();
        ASSERT_GT(sip_port, 0);
        directory = lid.board();
        ASSERT_FALSE(directory.empty());
        // A small RTP range of our own, so that the step and the wrap show.
        rtp_start = 20000 + static_cast<int>(getpid() % 4000) * 4;
        std::vector<std::string> settings = {
            "use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port), "ip_adr:RW:127.0.0.1",
            "syslog_server:RW:" + own_address(64), "log_level:RW:5", "user_name1:RW:201", "user_pass1:RW:pw201",
            "rtp_port_start:RW:" + std::to_string(rtp_start), "rtp_port_end:RW:" + std::to_string(rtp_start + 4)};
        const std::vector<std::string> answers = wizard_answer_records();
        settings.insert(settings.begin(), answers.begin(), answers.end());
        if (with_proxy) {
            const int registrar_port = free_port();
            ASSERT_GT(registrar_port, 0);
            registrar.relay_calls = true;
            ASSERT_TRUE(registrar.start(directory, registrar_address, registrar_port, registrar_users))
                << registrar.log();
            settings.push_back("user_host1:RW:" + registrar_address + ":" + std::to_string(registrar_port));
        } else {
            settings.push_back("user_host1:RW:127.0.0.1");
        }
        settings.insert(settings.end(), extra_settings.begin(), extra_settings.end());
        ASSERT_EQ(start_with_relay(lid, relay, settings, wrapper_extra), "");
        // The first request the phone sends opens its SIP tunnels.
        send_lpcp(test_send(sip_request("OPTIONS", "probe@" + own_address(66) + ":9", "open@test"), cseq++));
        const auto opened = clock_type::now() + std::chrono::seconds(10);
        while (phone_sent("OPTIONS sip:probe@").empty()) {
            ASSERT_LT(clock_type::now(), opened) << "the phone's first request never came\n" << diagnostics();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (with_proxy) {
            const auto registered = clock_type::now() + std::chrono::seconds(10);
            while (registrar.bindings().find("AoR: 201") == std::string::npos) {
                ASSERT_LT(clock_type::now(), registered) << "the phone did not register\n" << diagnostics();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    void TearDown() override {
        if (!relay) return;
        lid.expect_running_clean();
        registrar.stop();
    }

    std::string phone() const { return "127.0.0.1:" + std::to_string(sip_port); }

    // Starts a sipp call against the phone (or the proxy) from an address
    // of its own, with its media port.
    void call(sipp_background& peer, const std::string& name, const std::string& steps, int address_block,
              bool through_proxy = false, const std::vector<std::string>& extra = {}) {
        const int media_port = free_media_ports();
        // The Call-ID is the call's name and "@test", unless given.
        std::vector<std::string> options = {"-mp", std::to_string(media_port)};
        if (std::find(extra.begin(), extra.end(), "-cid_str") == extra.end())
            options.insert(options.end(), {"-cid_str", name + "@test"});
        options.insert(options.end(), extra.begin(), extra.end());
        const std::string target =
            through_proxy ? registrar_address + ":" + std::to_string(registrar.port) : phone();
        ASSERT_TRUE(peer.start(directory, name, sipp_text::scenario(steps), target, own_address(address_block), 0,
                               options));
    }

    void send_lpcp(const std::string& text) { relay->send_to_application(text); }

    // A command as the user interface gives it.
    void command(const std::string& word, const std::vector<std::string>& args = {}) {
        std::string text = "TEST COMMAND LPCP/1.1\r\nWord: " + word + "\r\n";
        for (size_t i = 0; i < args.size() && i < 6; i++) text += "A" + std::to_string(i + 1) + ": " + escape(args[i]) + "\r\n";
        send_lpcp(text + "CSeq: " + std::to_string(cseq++) + "\r\n\r\n");
    }

    void store(const std::string& name, const std::string& value) {
        send_lpcp("SETTINGS PARM LPCP/1.1\r\nName: " + name + "\r\nPermission: RW\r\nContent-Length: " +
                  std::to_string(value.size()) + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + value);
    }

    static std::string escape(const std::string& text) {
        std::string out;
        static const char hex[] = "0123456789ABCDEF";
        for (const char c : text) {
            if (c == '%' || c == '\r' || c == '\n') {
                out += '%';
                out += hex[(static_cast<unsigned char>(c) >> 4) & 15];
                out += hex[static_cast<unsigned char>(c) & 15];
            } else {
                out += c;
            }
        }
        return out;
    }

    // A setting handed over, and taken: the phone handles its link's
    // requests in order, so once it has logged the unknown name sent after
    // it, the setting is in place.
    void store_taken(const std::string& name, const std::string& value) {
        store(name, value);
        const std::string probe = "probe-" + std::to_string(cseq);
        store(probe, "1");
        for (const auto deadline = clock_type::now() + std::chrono::seconds(10); clock_type::now() < deadline;) {
            if (phone_log().find("Cannot access setting " + probe) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the phone did not take " << name << "\n" << phone_log();
    }

    // The phone's log lines (its syslog datagrams).
    std::string phone_log() { return phone_log_text(*relay); }

    // The stack's events that reached the user interface, as
    // "WORD|subject|a1|...|a6", in order; only those of that word when one
    // is given (or that begin with it, when it ends in '|').
    std::vector<std::string> events(const std::string& word = "") {
        std::vector<std::string> out;
        const std::string log = phone_log();
        const std::string key = "Stack event: ";
        for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
            const size_t start = at + key.size();
            size_t end = log.find('\n', start);
            std::string e = log.substr(start, end - start);
            while (!e.empty() && (e.back() == '\r' || e.back() == ' ')) e.pop_back();
            const std::string prefix = word.empty() || word.back() == '|' ? word : word + "|";
            if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
        }
        return out;
    }

    // Waits until `count()` reaches `wanted`; false when it did not in time.
    template <class Count>
    static bool wait_count(Count count, size_t wanted, std::chrono::milliseconds within) {
        const auto deadline = clock_type::now() + within;
        while (count() < wanted) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool wait_event(const std::string& word, size_t count = 1,
                    std::chrono::milliseconds within = std::chrono::seconds(10)) {
        return wait_count([&] { return events(word).size(); }, count, within);
    }

    // The requests to the daemon's media (RTP RECV, RTP SEND, RTP END,
    // SPEAKER DTMF), each as its text up to the CSeq line, in order.
    std::vector<std::string> media_requests() {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_application()) {
            if (!m.is_request("RTP RECV") && !m.is_request("RTP SEND") && !m.is_request("RTP END") &&
                !m.is_request("SPEAKER DTMF"))
                continue;
            std::string text = m.start_line + "\r\n";
            for (const auto& h : m.headers)
                if (h.first != "CSeq") text += h.first + ": " + h.second + "\r\n";
            out.push_back(text);
        }
        return out;
    }

    bool wait_media(size_t count, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        return wait_count([&] { return media_requests().size(); }, count, within);
    }

    // The SIP texts the phone wrote to its tunnels that begin with `start`.
    // A header's value in a SIP text; empty when it has none.
    static std::string sip_header(const std::string& text, const std::string& name) {
        const size_t at = text.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        const size_t start = at + name.size() + 4;
        return text.substr(start, text.find("\r\n", start) - start);
    }

    // Waits until the phone has received a final answer to a request it
    // sent (the same Call-ID and CSeq).
    bool wait_final_answer(const std::string& request, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const std::string call_id = sip_header(request, "Call-ID");
        const std::string cseq = sip_header(request, "CSeq");
        return wait_count(
            [&] {
                size_t answers = 0;
                for (const lpcp_message& m : relay->from_lid())
                    if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP" &&
                        m.body.compare(0, 8, "SIP/2.0 ") == 0 && m.body.compare(8, 1, "1") != 0 &&
                        sip_header(m.body, "Call-ID") == call_id && sip_header(m.body, "CSeq") == cseq)
                        answers++;
                return answers;
            },
            1, within);
    }

    std::vector<std::string> phone_sent(const std::string& start) {
        std::vector<std::string> out;
        for (const lpcp_message& m : relay->from_application())
            if (((m.is_request("TUNNEL UDP PDU") && m.header("Name") == "SIP") || m.is_request("TUNNEL TCP PDU")) &&
                m.body.compare(0, start.size(), start) == 0)
                out.push_back(m.body);
        return out;
    }

    // The status line of the phone's last answer to each INVITE whose
    // Call-ID starts with `prefix`, by Call-ID.
    std::map<std::string, std::string> last_invite_answers(const std::string& prefix) {
        std::map<std::string, std::string> out;
        for (const std::string& text : phone_sent("SIP/2.0 ")) {
            const std::string call_id = sip_header(text, "Call-ID");
            if (call_id.compare(0, prefix.size(), prefix) == 0 && sip_header(text, "CSeq") == "1 INVITE")
                out[call_id] = text.substr(0, text.find("\r\n"));
        }
        return out;
    }
    // How many of those calls ring now (their last answer is 180).
    size_t ringing_calls(const std::string& prefix) {
        size_t n = 0;
        for (const auto& a : last_invite_answers(prefix)) n += a.second.compare(0, 11, "SIP/2.0 180") == 0;
        return n;
    }

    bool wait_sent(const std::string& start, size_t count = 1,
                   std::chrono::milliseconds within = std::chrono::seconds(10)) {
        return wait_count([&] { return phone_sent(start).size(); }, count, within);
    }

    // The lines lid wrote of itself (datagrams it dropped, say).
    std::string lid_lines() {
        std::istringstream log(lid.read("calls.log"));
        std::string out;
        for (std::string line; std::getline(log, line);)
            if (line.find("lid: ") != std::string::npos) out += line + "\n";
        return out;
    }

    std::string diagnostics() {
        std::string out = "--- events:\n";
        for (const std::string& e : events()) out += e + "\n";
        out += "--- media:\n";
        for (const std::string& m : media_requests()) out += m + "\n";
        return out + "--- tunnels:\n" + tunnel_traffic(*relay) + "--- stderr:\n" + lid.read("stderr") +
               "--- lid's own lines:\n" + lid_lines() +
               (with_proxy ? "--- kamailio:\n" + registrar.log() : std::string());
    }

    bool with_proxy = false;
    // The phone and its peers in a network of their own (loopback alone),
    // for tests whose peers take fixed ports, such as 5060 of an address
    // that the phone dials without a port. Left last, once they have all
    // ended.
    bool own_network = false;
    std::unique_ptr<private_network> network;
    std::vector<std::string> extra_settings;
    std::string wrapper_extra;  // further options of vant710 (--html-dir ...)
    lid_process lid;
    kamailio_registrar registrar;
    // The users the registrar knows, with their passwords: the phone's
    // identity 201, and those a test adds before SetUp.
    std::map<std::string, std::string> registrar_users = {{"201", "pw201"}};
    std::string registrar_address = own_address(63);
    std::unique_ptr<recording_relay> relay;
    std::string directory;
    int sip_port = -1;
    int rtp_start = 20000;
    int cseq = 9700;
};

// The phone registered at kamailio, which relays calls to it and other
// requests to their Request-URI; the idle screen shown, ready for keys.
class idle_phone_fixture : public incoming_call_fixture {
protected:
    idle_phone_fixture() {
        with_proxy = true;
        registrar.proxy = true;
    }
    void SetUp() override {
        incoming_call_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        store("tone_scheme", "GER");
        store("log_level", "9");
        send_lpcp(clock_skip(6000, cseq++));
        ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == idle_keys; }));
    }

    // The soft keys of the idle screen.
    static constexpr const char* idle_keys = "   DND   PhoneBk CallLog";

    // Waits until the screen is as `wanted` says; true when it came.
    template <class Predicate>
    bool shows(Predicate wanted, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        return wanted(wait_for_screen(*relay, wanted, within));
    }

    void press(const std::string& board_key) { ASSERT_EQ(lid.control("key " + board_key), "ok") << board_key; }
    // The handset put down ("on") or lifted ("off").
    void hook(const char* how) { ASSERT_EQ(lid.control(std::string("hook ") + how), "ok"); }
    // A caller the phone answers, who then waits for the phone's BYE.
    static std::string answered_caller(sipp_text::dialog& d) {
        namespace t = sipp_text;
        return t::send(t::invite(d, "", t::sdp()), true) + t::recv_response(100, true) + t::recv_response(180) +
               t::recv_response(200) + t::send(t::in_dialog(d, "ACK", 1)) + t::recv_request("BYE") +
               t::send(t::answer("200 OK"));
    }
    // The board's display as the user reads it, its lines framed by bars
    // ("|line 1|\n|line 2|\n").
    std::string board_display() {
        const std::string text = lid.control("display");
        return text.substr(0, text.rfind("ok"));
    }
    // Waits until the board's display holds `text`; the display either way.
    std::string board_until(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::string shown = board_display();
        for (const auto deadline = clock_type::now() + within;
             shown.find(text) == std::string::npos && clock_type::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            shown = board_display();
        }
        return shown;
    }
    // Waits until a display line holds `text`; a failure names the screen.
    bool shows_text(const std::string& text) {
        const auto holds = [&](const display_grid& g) {
            return g.lines[0].find(text) != std::string::npos || g.lines[1].find(text) != std::string::npos;
        };
        const display_grid g = wait_for_screen(*relay, holds, std::chrono::seconds(10));
        if (!holds(g)) ADD_FAILURE() << "no \"" << text << "\" on |" << g.lines[0] << "|" << g.lines[1] << "|";
        return holds(g);
    }
};

}  // namespace system_test

#endif
