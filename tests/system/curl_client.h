// curl as the web client of a system test: one request, its reply head and
// body, every wait bounded.
#ifndef TESTS_SYSTEM_CURL_CLIENT_H
#define TESTS_SYSTEM_CURL_CLIENT_H

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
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

// The text of an HTML attribute value with its character references
// (&amp; &lt; &gt; &quot; &#39;) read.
inline std::string html_attribute_text(const std::string& value) {
    static const std::pair<const char*, char> references[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
    std::string out;
    for (size_t at = 0; at < value.size();) {
        bool read = false;
        for (const auto& [reference, character] : references) {
            if (value.compare(at, std::char_traits<char>::length(reference), reference) == 0) {
                out += character;
                at += std::char_traits<char>::length(reference);
                read = true;
                break;
            }
        }
        if (!read) out += value[at++];
    }
    return out;
}

// The form body a browser posts for the input fields of a served page when
// the submit button `button` ("name=value") is pressed: every text and
// password field with the value shown and the checked button of each radio
// group, in the page's order, disabled fields left out; `changes` replace
// what the page shows (for a radio group, the value checked instead).
// URL-encoded as application/x-www-form-urlencoded.
inline std::string form_as_sent(const std::string& page, const std::map<std::string, std::string>& changes,
                                const std::string& button) {
    const auto attribute = [](const std::string& tag, const std::string& name) {
        const size_t at = tag.find(" " + name + "=\"");
        if (at == std::string::npos) return std::string();
        const size_t from = at + name.size() + 3;
        return html_attribute_text(tag.substr(from, tag.find('"', from) - from));
    };
    const auto flag = [](const std::string& tag, const std::string& name) {
        for (size_t at = tag.find(" " + name); at != std::string::npos; at = tag.find(" " + name, at + 1)) {
            const char after = at + 1 + name.size() < tag.size() ? tag[at + 1 + name.size()] : '>';
            if (after == ' ' || after == '>' || after == '/') return true;
        }
        return false;
    };
    const auto encoded = [](const std::string& text) {
        std::string out;
        for (const unsigned char c : text) {
            if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                char hex[4];
                snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    };
    std::string body;
    std::vector<std::string> radios_sent;
    for (size_t at = page.find("<input"); at != std::string::npos; at = page.find("<input", at + 1)) {
        const std::string tag = page.substr(at, page.find('>', at) - at) + ">";
        const std::string type = attribute(tag, "type");
        const std::string name = attribute(tag, "name");
        if (name.empty() || flag(tag, "disabled")) continue;
        std::string value = attribute(tag, "value");
        const auto change = changes.find(name);
        if (type == "radio") {
            bool sent = false;
            for (const std::string& r : radios_sent) sent = sent || r == name;
            if (sent || (change == changes.end() && !flag(tag, "checked"))) continue;
            radios_sent.push_back(name);
        } else if (type != "text" && type != "password" && !type.empty()) {
            continue;
        }
        if (change != changes.end()) value = change->second;
        body += (body.empty() ? "" : "&") + encoded(name) + "=" + encoded(value);
    }
    return body + (body.empty() ? "" : "&") + button;
}

// Puts the certificates of a PEM file on the phone's trusted list through
// its web page, served on `web_port` of 127.0.0.1.
inline curl_reply upload_trusted_certificate(int web_port, const std::string& pem_path) {
    return curl("http://127.0.0.1:" + std::to_string(web_port) + "/trusted.htm", {"-F", "tcert_file=@" + pem_path},
                20000);
}

}  // namespace system_test

#endif
