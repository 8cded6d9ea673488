/*
 * Collects header lines and a body through chained calls, then numbers and hands over the whole
 * request. A bad header value does not break the chain: it is remembered, and send stops on it
 * before a CSeq is used up.
 */
#include "app/lpcp_request.h"

#include "app/phone.h"
#include "foundation/debug_log.h"

bool lpcp_header_value_ok(const str& value) {
    for (int i = 0; i < value.length(); i++) {
        const char c = value[i];
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

lpcp_request::lpcp_request(const char* command) : command_word(command) {}

lpcp_request& lpcp_request::header(const char* name, const str& value) {
    if (!lpcp_header_value_ok(value) && refused.is_empty()) refused = name;
    headers += name;
    headers += ": ";
    headers += value;
    headers += str::crlf;
    return *this;
}

lpcp_request& lpcp_request::header(const char* name, int value) { return header(name, str(value, 0)); }

lpcp_request& lpcp_request::body(const str& bytes) {
    content = bytes;
    has_body = true;
    return *this;
}

str lpcp_request::text(const str& cseq) const {
    str message = command_word;
    message += " LPCP/1.1\r\n";
    message += headers;
    // The flag decides, not the length: a body set to empty bytes still gives "Content-Length: 0".
    if (has_body) {
        message += "Content-Length: ";
        message += str(content.length(), 0);
        message += str::crlf;
    }
    message += "CSeq: ";
    message += cseq;
    message += "\r\n\r\n";
    message += content;
    return message;
}

bool lpcp_request::send() {
    if (!refused.is_empty()) {
        str line = command_word;
        debug_log(1, "LPCP request %s not sent: header %s holds a line break or NUL\n", line.c_str(),
                  refused.c_str());
        return false;
    }
    if (current_phone == list_phonep::iterator()) {
        str line = command_word;
        debug_log(1, "LPCP request %s not sent: no phone\n", line.c_str());
        return false;
    }
    phone& p = **current_phone;
    // Must be read before next_cseq raises the counter: at 7, the request and number() both hold
    // 7, and the next request gets 8.
    sent_cseq = p.cseq;
    p.send_lpcp(text(p.next_cseq()));
    // While received messages are being handled, send_lpcp only adds to the batch, so true does
    // not mean written.
    return true;
}
