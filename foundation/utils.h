// Helpers shared by both programs, all static:
// - message framing: cutting one message (header lines, an empty line and a
//   body of Content-Length bytes) off the front of a receive buffer; used for
//   LPCP in both directions, SIP over TCP and HTTP;
// - hexadecimal and Base64 conversion;
// - identifiers from the clock and from the random-number generator;
// - parameter lists of the form name=value, name="value" (HTTP Digest).
#ifndef FOUNDATION_UTILS_H
#define FOUNDATION_UTILS_H

#include <cstdint>

#include "foundation/header_field.h"
#include "foundation/str.h"

struct sockaddr_in;

// What the framing found at the front of a receive buffer.
enum class framing_status {
    complete,    // a whole message is there
    incomplete,  // wait for more input
    malformed,   // the length header is not a decimal number: drop the stream
    too_large,   // the message exceeds the caller's maximum: drop the stream
};

struct framed_packet {
    framing_status status = framing_status::incomplete;
    // The message (head and body, without the whitespace before it) when
    // complete; empty otherwise.
    str packet;
    // Bytes to remove from the front of the buffer when complete: the
    // whitespace before the message and the message itself; 0 otherwise.
    int consumed = 0;
};

class utils {
public:
    // ---- message framing (utils_framing.cpp) --------------------------
    // Number of blanks, tabs, CRs and LFs at the start of the text.
    static int skip_whitespace(const str& text);
    // Position just after the empty line that ends the header block (the
    // whitespace before the block counted); 0 when there is none. CR LF CR LF,
    // CR CR and LF LF end a block. The search starts at `from` (a reader
    // that gets the block in pieces passes where its last search could no
    // longer judge, so that each byte is looked at once).
    static int find_header_end(const str& text, int from = 0);
    // The header block without the whitespace before it, its empty line
    // included; empty when the block is incomplete.
    static str get_head(const str& text);
    // Everything after the header block; empty when the block is incomplete.
    static str get_body(const str& text);

    // Cuts the first message of a receive buffer. The body is as long as the
    // "Content-Length" header (or its compact form "l") says. A message
    // without that header has no body when no_length_no_body is true (LPCP,
    // SIP over TCP); when false (HTTP) it runs to the end of what has arrived.
    // A length that is not a plain decimal number makes the stream malformed;
    // a message longer than max_size bytes (when max_size is above 0) makes
    // it too large, as does an incomplete one that can only end beyond it.
    // Stream readers use this form and drop the stream on malformed and
    // too_large.
    static framed_packet frame_first_packet(const str& text, bool no_length_no_body, int max_size);
    // The same for callers that need only the message: empty while the
    // message is incomplete, and also when it is malformed or too large (a
    // log line tells those apart).
    static str get_first_packet(const str& text, bool no_length_no_body, int max_size = 0);

    // ---- the device daemon's framing and addresses (utils_daemon.cpp) --
    // The daemon keeps white space before a message as part of it, and ends
    // a header block preferably at a CR LF CR LF anywhere in the text.
    // Position just after the header block: after the first CR LF CR LF;
    // when there is none, after the first CR CR or LF LF; 0 when there is
    // neither.
    static int find_header_end_daemon(const str& text);
    // The bytes after that header end; empty when there is none.
    static str get_body_daemon(const str& text);
    // The first message at the front of the buffer, white space before it
    // included: the header block and as many bytes as its Content-Length
    // (or "l") header names. A length that is negative counts as 0, one too
    // large for any buffer never completes. Without the header the message
    // is the header block alone when no_length_no_body is true, the whole
    // buffer when false. Empty while incomplete.
    static str get_first_packet_daemon(const str& buffer, bool no_length_no_body);
    // The length that first message has, or needs, in bytes; 0 while its
    // header block is incomplete.
    static long long daemon_packet_length(const str& buffer, bool no_length_no_body);
    // Clears the address and fills in IPv4, the port and the host, which
    // must be a numeric address (no name lookup). False for a host that is
    // not one (or holds a NUL byte) and for a port outside 0 to 65535.
    static bool setinetadr(sockaddr_in& address, int port, const str& host);

    // ---- hexadecimal and Base64 (utils_encoding.cpp) -------------------
    // Pairs of hexadecimal digits (either case) to bytes. The end of the text
    // or a zero byte ends the input (a last single digit is dropped); any
    // other byte that is not a digit makes the result empty.
    static str hex2bin(const str& hex);
    // Two hexadecimal digits per byte, upper case when `upper` is true.
    static str bin2hex(const str& bytes, bool upper);
    // The value of a hexadecimal text, wrapping at 32 bits; 0 when the text
    // is empty or holds a byte that is not a hexadecimal digit.
    static uint32_t hex2int(const str& hex);
    // The first byte that a hexadecimal text encodes; 0 when there is none or
    // the text holds a byte that is not a digit.
    static unsigned char hex2char(const str& hex);
    // Upper-case hexadecimal without leading zeros; a width above 0 makes it
    // exactly that many digits, zero-filled or keeping the lowest digits.
    // The width is at most 8 for 32-bit values and 16 for 64-bit values.
    static str int2hex(uint32_t value, int width);
    static str int2hex(uint64_t value, int width);
    static str int2hex(int value, int width) { return int2hex(static_cast<uint32_t>(value), width); }
    // n / 2 bytes: the low-order bytes of the value, most significant first.
    static str int2bin(uint64_t value, int n);
    // Base64 (RFC 2045 alphabet) in lines of 72 characters joined by CR LF.
    static str base64_encode(const str& bytes);
    // Decodes Base64; bytes outside the alphabet are skipped, the first "="
    // ends the input, bits that do not fill a last byte are dropped.
    static str base64_decode(const str& text);

    // ---- identifiers (utils_identifiers.cpp) ---------------------------
    // 12 lower-case hexadecimal digits: the seconds of the clock (8 digits)
    // and its microseconds divided by 16 (4 digits).
    static str time_id();
    // 8 lower-case hexadecimal digits of the clock's seconds.
    static str time_hex();
    // The current UTC date and time as "%Y%m%d%H%M%S", followed by two digits
    // of hundredths of a second when `hundredths` is true.
    static str getdate(bool hundredths);
    // n characters of the alphabet (at most 256 of them), each as likely as
    // any other, drawn from the kernel's random source (tags, Call-IDs,
    // branches, nonces); empty for n <= 0 or should the kernel refuse.
    static str random_text(int n, const char* alphabet);
    // n characters from 0-9 and a-z, as random_text.
    static str random_string(int n);
    // 32 lower-case hexadecimal digits from the kernel's random source.
    static str random_hex();

    // ---- parameter lists and addresses (utils_parameters.cpp) ----------
    // The pairs of a list of name=value and name="value" items separated by
    // commas, in text order. Quoted values lose their quotes and backslash
    // escapes.
    static list_header_field parse_parameters(const str& text);
    // The value of the first parameter of that name (case ignored); empty
    // when there is none.
    static str get_parameter(const str& text, const str& name);
    // True when the first four "."-separated fields are non-empty digit runs.
    static bool is_dotted_quad(const str& text);
    // The four numbers in decimal joined by ".".
    static str int2ip(int a, int b, int c, int d);
};

#endif
