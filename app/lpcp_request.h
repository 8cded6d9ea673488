// Building and sending the application's LPCP requests. A request is
// written in full (request line, headers in the writer's order, then
// Content-Length when there is a body, CSeq last, the empty line and the
// body) and sent with one write on the connection of the current phone.
#ifndef APP_LPCP_REQUEST_H
#define APP_LPCP_REQUEST_H

#include "foundation/str.h"

class lpcp_request {
public:
    // `command` is the request line without " LPCP/1.1", as "SETTINGS STORE".
    explicit lpcp_request(const char* command);

    // Adds a header line. A value with CR, LF or NUL would break the framing
    // of the link: the request is then refused when it is sent.
    lpcp_request& header(const char* name, const str& value);
    lpcp_request& header(const char* name, int value);
    lpcp_request& body(const str& bytes);

    // Sends the request on the current phone with the phone's next CSeq.
    // False (with a log line) when a header was refused or no phone is
    // current.
    bool send();
    // The CSeq number `send` gave the request, by which its answer is
    // recognised; 0 before it was sent or when it was not.
    int number() const { return sent_cseq; }

    // The text that `send` writes, with the given CSeq (for tests).
    str text(const str& cseq) const;

private:
    str command_word;
    str headers;
    str content;
    bool has_body = false;
    str refused;  // name of the first refused header
    int sent_cseq = 0;
};

// True when a header value may go into an LPCP message as it is.
bool lpcp_header_value_ok(const str& value);

#endif
