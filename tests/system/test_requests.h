// The requests a test makes the phone send through its stack with its test
// entry ("TEST SIPSEND", taken only with VANT710_TEST_HOOKS=1), and what the
// test reads back from them.
#ifndef TESTS_SYSTEM_TEST_REQUESTS_H
#define TESTS_SYSTEM_TEST_REQUESTS_H

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "system/lid_process.h"

namespace system_test {

// The LPCP request that makes the phone send `sip_text` through its stack.
inline std::string test_send(const std::string& sip_text, int cseq) {
    return "TEST SIPSEND LPCP/1.1\r\nContent-Length: " + std::to_string(sip_text.size()) +
           "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n" + sip_text;
}

// The LPCP request that runs a command of the user interface through the
// phone's SIP side ("TEST COMMAND"): the word and up to six arguments, each
// %XX-escaped where it holds bytes a header line cannot.
inline std::string test_command(const std::string& word, const std::vector<std::string>& args, int cseq) {
    std::string out = "TEST COMMAND LPCP/1.1\r\nWord: " + word + "\r\n";
    for (size_t i = 0; i < args.size() && i < 6; i++) {
        std::string escaped;
        for (const char c : args[i]) {
            if (c == '%' || c == '\r' || c == '\n') {
                char hex[4];
                snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                escaped += hex;
            } else {
                escaped += c;
            }
        }
        out += "A" + std::to_string(i + 1) + ": " + escaped + "\r\n";
    }
    return out + "CSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

// A request without body to sip:`user_domain`.
inline std::string sip_request(const std::string& method, const std::string& user_domain, const std::string& call_id) {
    return method + " sip:" + user_domain + " SIP/2.0\r\n" + "From: <sip:tester@sip.test>;tag=t2" + call_id +
           "\r\nTo: <sip:" + user_domain + ">\r\nCall-ID: " + call_id + "\r\nCSeq: 1 " + method +
           "\r\nContent-Length: 0\r\n\r\n";
}

// The Call-ID of the probe with number `probe`.
inline std::string probe_call_id(int probe) { return "probe-" + std::to_string(probe) + "@test"; }

// Makes the phone send an OPTIONS probe to `host_port` ("host:port"); the
// Via of what it sends shows the address it announces.
inline void send_probe(recording_relay& relay, const std::string& host_port, int probe) {
    relay.send_to_application(test_send(sip_request("OPTIONS", "probe@" + host_port, probe_call_id(probe)), 9100 + probe));
}

// The sent-by ("host:port") of the top Via of a SIP message; empty when it
// has none.
inline std::string via_sent_by(const std::string& message) {
    static const std::regex via(R"(\r\n(?:Via|v): *SIP/2\.0/[A-Za-z]+ +([^;, \r\n]+))");
    std::smatch m;
    return std::regex_search(message, m, via) ? std::string(m[1]) : std::string();
}

// The value of the first header of that name in a SIP text (written
// "Name: value"); empty when there is none.
inline std::string sip_header_value(const std::string& message, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = message.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

// Every Via line of a SIP text, in order, each with its line break.
inline std::string sip_via_lines(const std::string& message) {
    std::string out;
    for (size_t at = message.find("\r\nVia:"); at != std::string::npos; at = message.find("\r\nVia:", at + 2))
        out += message.substr(at + 2, message.find("\r\n", at + 2) - at - 2) + "\r\n";
    return out;
}

// The value of a parameter (";name=value") of a header's value; empty when
// it has none.
inline std::string sip_parameter(const std::string& value, const std::string& name) {
    const size_t at = value.find(";" + name + "=");
    if (at == std::string::npos) return std::string();
    const size_t start = at + name.size() + 2;
    return value.substr(start, value.find_first_of(";,> \r\n", start) - start);
}

}  // namespace system_test

#endif
