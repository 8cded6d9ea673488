// The requests the Via answer target sends, shaped from its input: each
// leg's own transaction (a mark on every branch and Call-ID), the CANCEL of
// an INVITE with a Via of its own below the INVITE's, and the plain reading
// of a request's head (its lines, its CSeq) that the checks compare answers
// with.
#ifndef FUZZ_VIA_ANSWER_REQUESTS_H
#define FUZZ_VIA_ANSWER_REQUESTS_H

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace via_answer {

// The magic cookie that opens every branch the phone takes as its transaction's own.
const std::string cookie = "z9hG4bK";

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text with every run of blanks one space, and none at either end.
inline std::string collapsed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (!is_blank(c)) {
            out += c;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The name of the header line `line`, in lower case; a folded line, which
// starts with a blank, has none.
inline std::string header_name(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return std::string();
    size_t name_end = colon;
    while (name_end > 0 && is_blank(line[name_end - 1])) name_end--;
    std::string name = line.substr(0, name_end);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return name;
}

// Whether the header line `line` is a Call-ID (in either form).
inline bool is_call_id_line(const std::string& line) {
    const std::string name = header_name(line);
    return name == "call-id" || name == "i";
}

// Where the head of a request ends (its length when it has no end).
inline size_t head_end_of(const std::string& request) {
    size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) head_end = request.find("\n\n");
    return head_end == std::string::npos ? request.size() : head_end;
}

// The lines of a request's head after its request line, without their CR.
inline std::vector<std::string> head_lines(const std::string& request) {
    const size_t head_end = head_end_of(request);
    std::vector<std::string> lines;
    for (size_t start = request.find('\n'); start != std::string::npos && start < head_end;) {
        start++;
        const size_t line_end = std::min(request.find('\n', start), head_end);
        std::string line = request.substr(start, line_end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = line_end;
    }
    return lines;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the head of a request has only line ends that the phone reads
// as a plain reading does: none is a CR alone, or LF CR (one line end), or
// an empty line before the head's end.
inline bool plain_line_ends(const std::string& request) {
    const std::string head = request.substr(0, head_end_of(request));
    for (size_t i = 0; i < head.size(); i++) {
        const char next = i + 1 < head.size() ? head[i + 1] : '\0';
        if (head[i] == '\r' && next != '\n') return false;
        if (head[i] == '\n' && (next == '\r' || next == '\n')) return false;
    }
    return true;
}

// The header lines of the request named `name` or `short_name` (lower
// case), counted, and the value of the last, folded lines joined, its
// blanks collapsed.
inline int header_lines(const std::string& request, const std::string& name, const std::string& short_name,
                        std::string& value) {
    int lines = 0;
    bool in_header = false;
    for (const std::string& line : head_lines(request)) {
        if (!line.empty() && is_blank(line[0])) {
            if (in_header) value += " " + line;
            continue;
        }
        const std::string found = header_name(line);
        in_header = found == name || (!short_name.empty() && found == short_name);
        if (!in_header) continue;
        lines++;
        value = line.substr(line.find(':') + 1);
    }
    value = collapsed(value);
    return lines;
}

// Whether `text` is a number of at most nine digits without a leading zero.
inline bool plain_number(const std::string& text) {
    if (text.empty() || text.size() > 9 || (text[0] == '0' && text.size() > 1)) return false;
    return std::all_of(text.begin(), text.end(), is_digit);
}

// The CSeq of a request as the phone reads it, number and method, where a
// plain reading is sure to agree: one CSeq line (folded lines joined) in a
// head of plain line ends, a plain number and a method of letters. Empty
// otherwise.
inline std::string plain_cseq(const std::string& request) {
    std::string value;
    if (!plain_line_ends(request) || header_lines(request, "cseq", "", value) != 1) return std::string();
    const size_t blank = value.find(' ');
    if (blank == std::string::npos || !plain_number(value.substr(0, blank))) return std::string();
    const std::string method = value.substr(blank + 1);
    const bool letters = !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
        return isalpha(static_cast<unsigned char>(c)) != 0;
    });
    return letters ? value : std::string();
}

// Whether the request is, on a stream, one whole message and nothing after
// it, as a plain reading is sure to agree: a head that ends, of plain line
// ends, and a body of the length its one Content-Length line names (none
// without one). Bytes past the message are another message to the phone,
// with answers of their own.
inline bool one_stream_message(const std::string& request) {
    const size_t head_end = head_end_of(request);
    if (head_end == request.size() || !plain_line_ends(request)) return false;
    const size_t body = request.size() - head_end - (request.compare(head_end, 4, "\r\n\r\n") == 0 ? 4 : 2);
    std::string length;
    const int lines = header_lines(request, "content-length", "l", length);
    if (lines == 0) return body == 0;
    return lines == 1 && plain_number(length) && std::stoul(length) == body;
}

// The CANCEL of an INVITE: its request line and its CSeq lines with the
// method CANCEL (the last "INVITE" of each), the rest as the INVITE had it,
// so that it names the INVITE's transaction. Empty for any other request.
inline std::string as_cancel(const std::string& request) {
    const std::string invite = "INVITE";
    const std::string cancel = "CANCEL";
    if (request.compare(0, invite.size() + 1, invite + " ") != 0) return std::string();
    std::string out = request;
    out.replace(0, invite.size(), cancel);
    const size_t head_end = head_end_of(request);
    for (size_t start = out.find('\n'); start != std::string::npos && start < head_end;
         start = out.find('\n', start)) {
        start++;
        const size_t line_end = std::min(out.find('\n', start), head_end);
        const std::string line = out.substr(start, line_end - start);
        const size_t method = line.rfind(invite);
        if (header_name(line) == "cseq" && method != std::string::npos)
            out.replace(start + method, invite.size(), cancel);
    }
    return out;
}

// The request with one more Via line at the end of its head, below the Vias
// it has: the top Via, and with it the transaction it names, stays.
inline std::string with_last_via(const std::string& request, const std::string& via) {
    const size_t head_end = head_end_of(request);
    const bool crlf = head_end == request.size() || request.compare(head_end, 2, "\r\n") == 0;
    std::string out = request;
    out.insert(head_end, (crlf ? "\r\n" : "\n") + via);
    return out;
}

// The request as one leg sends it: `mark` put after the magic cookie of
// every branch in the head and in front of every Call-ID value, so that the
// phone takes the leg for a transaction of its own. The mark is a token
// inside a value, so every Via keeps the form the input gave it (its blanks,
// quotes, backslashes, commas and lines); an empty Call-ID stays empty.
// Built in one pass: an input full of cookies costs no more than its length.
inline std::string own_transaction(const std::string& request, const std::string& mark) {
    const size_t head_end = head_end_of(request);

    std::string head;
    size_t from = 0;
    for (size_t at = request.find(cookie); at != std::string::npos && at + cookie.size() <= head_end;
         at = request.find(cookie, from)) {
        head.append(request, from, at + cookie.size() - from);
        head += mark;
        from = at + cookie.size();
    }
    head.append(request, from, head_end - from);

    // Line by line; the request line is no header.
    std::string out;
    for (size_t start = 0; start <= head.size();) {
        const size_t line_end = std::min(head.find('\n', start), head.size());
        std::string line = head.substr(start, line_end - start);
        if (start > 0 && is_call_id_line(line)) {
            size_t value = line.find(':') + 1;
            while (value < line.size() && is_blank(line[value])) value++;
            if (value < line.size() && line[value] != '\r') line.insert(value, mark);
        }
        out += line;
        if (line_end < head.size()) out += '\n';
        start = line_end + 1;
    }
    return out + request.substr(head_end);
}

}  // namespace via_answer

#endif
