// SIP message parsing: start line, header lines (folded lines joined),
// dispatch of the headers with fields of their own, and the body framed by
// Content-Length. Every step works on views of the text and stays inside it.
#include "sip/message/sip_packet.h"

#include "sip/message/param_text.h"

namespace {

const str lws(" \t\r\n");

// Length of the line end at the start of the text (CR LF, LF CR, CR or LF);
// 0 when the text does not begin with one.
int leading_line_end(const str& t) {
    const char a = t.at(0);
    const char b = t.at(1);
    if (a == '\r') return b == '\n' ? 2 : 1;
    if (a == '\n') return b == '\r' ? 2 : 1;
    return 0;
}

int find_colon(const str& line) {
    const char* p = line.data();
    for (int i = 0; i < line.length(); i++)
        if (p[i] == ':') return i;
    return -1;
}

// A number that does not fit into 32 bits.
bool overflows(const str& number) { return number.value_overflows(); }

// Header name comparison (case ignored) against a literal, its length known
// at compile time.
template <int n>
bool is_name(const str& name, const char (&literal)[n]) {
    return name.compare(literal, n - 1);
}

bool is_lws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends the trimmed items of a comma-separated value up to the first empty
// one.
void split_items(list_str& list, const str& value, list_item_reader::escapes escaping) {
    list_item_reader reader(value, ',', escaping);
    str item;
    while (reader.next(item)) {
        item = item.strip_whitespace(lws);
        if (item.is_empty()) break;
        list.push_back(item);
    }
}

// The piece from a to b without blanks, tabs, CRs and LFs at either end.
str trimmed_piece(const str& line, int a, int b) {
    const char* p = line.data();
    while (a < b && is_lws(p[a])) a++;
    while (b > a && is_lws(p[b - 1])) b--;
    return a < b ? line.substr(a, b - a) : str();
}

// Splits a header line at its first ':' into trimmed name and value; a line
// without ':' is all name.
void split_header_line(const str& line, str& name, str& value) {
    const int colon = find_colon(line);
    if (colon < 0) {
        name = trimmed_piece(line, 0, line.length());
        value = str();
        return;
    }
    name = trimmed_piece(line, 0, colon);
    value = trimmed_piece(line, colon + 1, line.length());
}

}  // namespace

void sip_packet::parse() {
    if (text.is_empty()) return;
    str rest = text;

    // Start line.
    const str start = rest.cut_line(true);
    method = start.get_field(0, ' ');
    is_request = is_name(method, "SIP/2.0") ? 0 : 1;
    if (is_request) {
        status = 0;
        uri = start.get_field(1, ' ');
        version = start.get_field(2, ' ');
    } else {
        method = "SIP/2.0";
        const str code = start.get_field(1, ' ');
        status = code.value();
        // A code beyond 32 bits would wrap into a small one (2^32 + 200 into
        // 200): such a response is not taken for any status.
        if (overflows(code)) malformed = 1;
        reason = start.get_rest(2, lws).strip_whitespace(lws);
    }

    // Header lines up to the empty line. The empty line is recognised before
    // a line is cut, so that a body beginning with a blank is not folded
    // into it.
    str length_text;
    while (!rest.is_empty()) {
        const int line_end = leading_line_end(rest);
        if (line_end) {
            rest = rest.substr(line_end, -1);
            break;
        }
        str name;
        str value;
        split_header_line(rest.cut_line(true), name, value);
        if (is_name(name, "Content-Length") || is_name(name, "l"))
            length_text = value;
        else
            parse_header(name, value);
    }

    // Body: as many bytes as the length names, at most what is there. A
    // length that the message cannot meet (negative, beyond 32 bits, or more
    // than the bytes that came) means a truncated or broken datagram: the
    // body is kept as far as it goes and the message is marked malformed.
    const int length = length_text.value();
    body = length < 1 ? str() : rest.substr(0, length);
    if (!length_text.is_empty() && (overflows(length_text) || length < 0 || length > rest.length())) malformed = 1;
}

void sip_packet::parse_header(const str& name, const str& value) {
    if (is_name(name, "Via") || is_name(name, "v")) {
        // The Via grammar escapes only inside quoted strings, as its
        // parameters are read (via_param_reader).
        split_items(via, value, list_item_reader::in_quotes_only);
    } else if (is_name(name, "From") || is_name(name, "f")) {
        from.parse(value);
    } else if (is_name(name, "To") || is_name(name, "t")) {
        to.parse(value);
    } else if (is_name(name, "Call-Id") || is_name(name, "i")) {
        call_id = value;
    } else if (is_name(name, "CSeq")) {
        cseq = value.get_field(0, lws);
        cseq_method = value.get_field(1, lws);
        if (overflows(cseq)) malformed = 1;
    } else if (is_name(name, "Contact") || is_name(name, "m")) {
        parse_address_list(contact, value);
    } else if (is_name(name, "Content-Type") || is_name(name, "c")) {
        content_type = value;
    } else if (is_name(name, "Route")) {
        parse_address_list(route, value);
    } else if (is_name(name, "Record-Route")) {
        parse_address_list(record_route, value);
    } else if (is_name(name, "Expires")) {
        expires = value;
        if (overflows(value)) malformed = 1;
    } else if (is_name(name, "Max-Forwards")) {
        max_forwards = value;
        if (overflows(value) || value.uvalue() > 256) malformed = 1;
    } else if (!name.is_empty()) {
        headers.push_back(header_field(name, value));
    }
}

void sip_packet::add_header_lines(const str& lines) {
    str rest = lines;
    while (!rest.is_empty()) {
        if (leading_line_end(rest)) break;
        str name;
        str value;
        split_header_line(rest.cut_line(true), name, value);
        parse_header(name, value);
    }
}

void split_comma_list(list_str& list, const str& value) { split_items(list, value, list_item_reader::anywhere); }
