// A started phone whose web client the tests drive: what the phone sends is
// cut into LPCP messages, and the answers of the web client's handler are
// collected.
#ifndef TESTS_WEB_WEB_CLIENT_FIXTURE_H
#define TESTS_WEB_WEB_CLIENT_FIXTURE_H

#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "foundation/clock.h"
#include "support/timers.h"

namespace test_support {

// One message as cut by messages(): its request line, the head up to and including the CRLF of the
// last header line, and the body. Keeping that CRLF lets header() find an end for the last value
// too.
struct lpcp_message {
    std::string line;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
        // The leading CRLF ties the name to the start of a line, so "Name" does not match inside a
        // longer header name, nor in the request line. A header that is absent and one that is
        // empty both give "".
        const std::string key = "\r\n" + name + ": ";
        const size_t at = head.find(key);
        if (at == std::string::npos) return "";
        const size_t from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

struct client_answer {
    std::string host;
    std::string path;
    int status = -1;
    std::string body;
};

// A std::string must not be built from a null pointer, so a str without data is read as "".
inline std::string text(const str& s) { return std::string(s.data() ? s.data() : "", static_cast<size_t>(s.length())); }
inline str bytes(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

class web_client_fixture : public phone_fixture {
protected:
    void SetUp() override {
        // The clock is stopped before the phone is set up and runs again only after it is torn
        // down, so the phone sees test time throughout.
        clock_stop(1700000000, 0);
        phone_fixture::SetUp();
        start();
    }
    void TearDown() override {
        phone_fixture::TearDown();
        clock_run();
    }

    // The messages the phone sent since the last call.
    std::vector<lpcp_message> messages() {
        std::vector<lpcp_message> out;
        // Bytes of a message whose head or body is still incomplete stay in `pending` and are
        // completed by a later call.
        pending += sent();
        for (;;) {
            const size_t head_end = pending.find("\r\n\r\n");
            if (head_end == std::string::npos) break;
            lpcp_message m;
            m.line = pending.substr(0, pending.find("\r\n"));
            m.head = pending.substr(0, head_end + 2);
            const std::string length = m.header("Content-Length");
            const size_t n = length.empty() ? 0 : std::stoul(length);
            if (pending.size() < head_end + 4 + n) break;
            m.body = pending.substr(head_end + 4, n);
            pending.erase(0, head_end + 4 + n);
            // A reply starts with the protocol version, whereas a request has it at the end of its
            // line; only requests are returned.
            if (m.line.rfind("LPCP/1.1 ", 0) == 0) continue;  // answers to our requests
            out.push_back(m);
        }
        return out;
    }

    // The messages among `all` with this request line, on the tunnel
    // "WC<tunnel> 1" when `tunnel` is not 0.
    static std::vector<lpcp_message> of(const std::vector<lpcp_message>& all, const std::string& line,
                                        int tunnel = 0) {
        std::vector<lpcp_message> out;
        for (const auto& m : all)
            if (m.line == line && (tunnel == 0 || m.header("Name") == "WC" + std::to_string(tunnel) + " 1"))
                out.push_back(m);
        return out;
    }

    // Being static, it can be handed over as a plain function; get() passes the fixture as the
    // context, which leads back to `answers`.
    static void on_answer(void* context, const str& host, const str& path, int status, const str& body) {
        static_cast<web_client_fixture*>(context)->answers.push_back({text(host), text(path), status, text(body)});
    }

    // split_url() fills in host and path, and its return value goes on to the client as the TLS
    // argument.
    void get(const std::string& url, const std::string& extra = "", int limit = webclient::default_limit) {
        str host, path;
        const int tls = webclient::split_url(bytes(url), host, path);
        the_phone->web_client.get(host, path, str("GET"), str(), bytes(extra), &on_answer, this, tls, limit);
    }

    // Tunnel data from the daemon.
    void pdu(int tunnel, const std::string& data) {
        // Both kinds of fed message draw on the same counter, so each carries a CSeq of its own.
        feed("TUNNEL TCP PDU LPCP/1.1\r\nName: WC" + std::to_string(tunnel) + " 1\r\nContent-Length: " +
             std::to_string(data.size()) + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + data);
    }
    void tunnel_closed(int tunnel) {
        feed("TUNNEL TCP CLOSE LPCP/1.1\r\nName: WC" + std::to_string(tunnel) + " 1\r\nCSeq: " +
             std::to_string(cseq++) + "\r\n\r\n");
    }

    std::vector<client_answer> answers;
    std::string pending;
    int cseq = 100;
};

}  // namespace test_support

#endif
