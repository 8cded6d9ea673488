// SIP message printing in the fixed header order the stack sends.
#include "sip/message/sip_packet.h"

#include "foundation/text_writer.h"

namespace {

const str lws(" \t\r\n");

class message_writer {
public:
    void put(const str& s) {
        if (!s.is_empty()) out.put(s.data(), s.length());
    }
    void put(const char* s) { out.put(s); }
    void put(char c) { out.put(c); }
    // The name brings its own colon and blank, so a caller that has already written the name
    // passes "" or ": " instead.
    void line(const char* name, const str& value) {
        out.put(name);
        put(value);
        out.put("\r\n", 2);
    }
    str result() { return out.result(); }

private:
    text_writer out;
};

}  // namespace

// Builds from the fields alone: `text` is neither read nor updated, so a field changed after
// parsing shows up in the result.
str sip_packet::print() const {
    message_writer w;
    if (is_request) {
        w.put(method);
        w.put(' ');
        // A blank or line end left around the URI would break the start line.
        w.put(uri.strip_whitespace(lws));
        w.put(" SIP/2.0\r\n");
    } else {
        w.put("SIP/2.0 ");
        w.put(str(status, 0));
        w.put(' ');
        w.put(reason);
        w.put("\r\n");
    }
    for (const str& v : via) w.line("Via: ", v);
    // print() puts the URI in angle brackets, so a parameter such as ";lr" stays part of the URI
    // when read back.
    for (const sip_address& r : route) w.line("Route: ", r.print());
    for (const sip_address& r : record_route) w.line("Record-Route: ", r.print());
    w.line("From: ", from.print_value());
    w.line("To: ", to.print_value());
    w.line("Call-ID: ", call_id);
    w.put("CSeq: ");
    w.put(cseq);
    w.put(' ');
    w.line("", cseq_method);
    if (!max_forwards.is_empty()) w.line("Max-Forwards: ", max_forwards);
    for (const sip_address& c : contact) w.line("Contact: ", c.print());
    for (const header_field& h : headers) {
        w.put(h.name);
        w.line(": ", h.value);
    }
    const str expires_value = expires.strip_whitespace(lws);
    if (!expires_value.is_empty()) w.line("Expires: ", expires_value);
    const str type = content_type.strip_whitespace(lws);
    if (!type.is_empty()) w.line("Content-Type: ", type);
    // Without a Content-Type the body is not written, and the length says so.
    const int length = type.is_empty() ? 0 : body.length();
    // Counted from the body held, not from the length a received message announced, which parse()
    // keeps out of `headers`: 10 bytes kept of 20 announced print as 10.
    w.line("Content-Length: ", str(length, 0));
    w.put("\r\n");
    if (!type.is_empty()) w.put(body);
    return w.result();
}
