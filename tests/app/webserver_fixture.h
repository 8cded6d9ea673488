// The web server of a phone in a test: a web root of its own, requests as
// the daemon's tunnel messages, replies read back from what the phone wrote.
#ifndef TESTS_APP_WEBSERVER_FIXTURE_H
#define TESTS_APP_WEBSERVER_FIXTURE_H

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "foundation/clock.h"

namespace web_test {

inline std::string text(const str& s) { return std::string(s.data() ? s.data() : "", static_cast<size_t>(s.length())); }
inline str s(const std::string& t) { return str(t.data(), static_cast<int>(t.size())); }

struct lpcp_out {
    std::string start_line;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
        const size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        const size_t from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// The LPCP messages in what the phone wrote.
inline std::vector<lpcp_out> split(const std::string& bytes) {
    std::vector<lpcp_out> out;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        lpcp_out m;
        m.head = bytes.substr(at, end + 2 - at);
        m.start_line = m.head.substr(0, m.head.find("\r\n"));
        const size_t length = std::strtoul(m.header("Content-Length").c_str(), nullptr, 10);
        m.body = bytes.substr(end + 4, length);
        out.push_back(m);
        at = end + 4 + length;
    }
    return out;
}

// A phone with a web root of its own in a temporary folder; requests
// arrive as the daemon's tunnel messages and the replies are read back from
// what the phone writes.
class webserver_fixture : public test_support::phone_fixture {
protected:
    void SetUp() override {
        phone_fixture::SetUp();
        char pattern[] = "/tmp/webserver_test.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        directory = pattern;
        mkdir((directory + "/html").c_str(), 0700);
        saved_root = html_root;
        html_root = s(directory + "/html/");
        write("html/index.htm", "<html><body>home <?lng index_dialnumberbutton ?></body></html>");
        write("html/style.css", "body { color: black }");
        write("html/secret.txt", "not served");
        write("outside.css", "outside the root");
        clock_stop(1800000000, 0);
    }
    void TearDown() override {
        html_root = saved_root;
        std::system(("rm -rf '" + directory + "'").c_str());
        clock_run();
        phone_fixture::TearDown();
    }

    void write(const std::string& name, const std::string& content) {
        std::ofstream(directory + "/" + name, std::ios::binary) << content;
    }

    // Starts the phone with these settings after the defaults.
    void start_with(const std::vector<std::pair<std::string, std::string>>& settings) {
        start();
        std::string messages;
        int cseq = 1;
        for (const auto& setting : settings) messages += parm(setting.first, setting.second, cseq++);
        feed(messages + end_of_settings(cseq));
        sent();
    }

    static std::string pdu(const std::string& name, const std::string& body, int cseq = 900) {
        return "TUNNEL TCP PDU LPCP/1.1\r\nName: " + name + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n" + body;
    }

    // The daemon accepted a connection on the named tunnel.
    void accept_tunnel(const std::string& name, const std::string& remote = "1.2.3.4:5", int cseq = 800) {
        feed("TUNNEL TCP ACCEPT LPCP/1.1\r\nName: " + name + "\r\nRemote: " + remote + "\r\nCSeq: " +
             std::to_string(cseq) + "\r\n\r\n");
    }

    // The phone's messages in answer to one request on a tunnel. Unless
    // `keep_settings` is off, the fixture answers the settings requests
    // among them as a daemon that keeps every change, so that the page of
    // a form that changed settings is served (with them).
    std::vector<lpcp_out> exchange(const std::string& name, const std::string& request) {
        sent();
        feed(pdu(name, request));
        std::vector<lpcp_out> out = split(sent());
        std::string answers;
        for (const lpcp_out& m : out)
            if (keep_settings && m.start_line.compare(0, 9, "SETTINGS ") == 0)
                answers += "LPCP/1.1 200 Ok\r\nCSeq: " + m.header("CSeq") + "\r\n\r\n";
        if (answers.empty()) return out;
        feed(answers);
        const std::vector<lpcp_out> after = split(sent());
        out.insert(out.end(), after.begin(), after.end());
        return out;
    }
    // The reply bytes to the tunnel in those messages (the answer to our
    // PDU excluded).
    static std::string reply_of(const std::vector<lpcp_out>& messages) {
        std::string out;
        for (const lpcp_out& m : messages)
            if (m.start_line == "TUNNEL TCP PDU LPCP/1.1") out += m.body;
        return out;
    }
    static bool closes(const std::vector<lpcp_out>& messages, const std::string& name) {
        for (const lpcp_out& m : messages)
            if (m.start_line == "TUNNEL TCP CLOSE LPCP/1.1" && m.header("Name") == name) return true;
        return false;
    }
    // The connections the web server holds, of every kind.
    int count_connections() const {
        const webserver& web = the_phone->web;
        return web.http_connections.size() + web.https_connections.size() + web.xml_connections.size();
    }
    std::string get(const std::string& path, const std::string& extra = "", int tunnel = 1) {
        return reply_of(exchange("HTTP " + std::to_string(tunnel),
                                 "GET " + path + " HTTP/1.1\r\nHost: phone\r\n" + extra + "\r\n"));
    }

    std::string directory;
    str saved_root;
    bool keep_settings = true;
};

}  // namespace web_test

#endif
