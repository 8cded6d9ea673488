// The chunked transfer coding of HTTP/1.1 answers (RFC 7230 section 4.1),
// read as the answer arrives: the decoder keeps where it stands between
// pieces, so that every byte of an answer is looked at once, however small
// the pieces or the chunks are.
//
// A chunk is a line with its size in hexadecimal (blanks around it and a
// ";" extension allowed, at most 7 digits after any leading zeros), CR LF,
// that many bytes and CR LF. The chunk of size 0 ends the body; the
// trailers after it are not read. Anything else, a size line longer than
// 1 KiB among it, is malformed; a body that would grow past its bound is
// too large before its bytes are taken. Once complete, malformed or too
// large, the decoder takes no more bytes.
#ifndef WEB_WEBCLIENT_CHUNKS_H
#define WEB_WEBCLIENT_CHUNKS_H

#include "foundation/str.h"

// How the body of a chunked answer stands.
enum class chunked_status { complete, incomplete, malformed, too_large };

class chunked_decoder {
public:
    // `limit`: the largest body in bytes.
    explicit chunked_decoder(int limit) : limit(limit) {}

    // Takes the next bytes of the coded body and appends the bytes of the
    // chunks to `body`; returns how the body stands after them.
    chunked_status feed(const str& bytes, str& body);
    chunked_status status() const { return state; }

private:
    enum class phase { size, size_blanks, extension, size_end, data, data_cr, data_lf };

    // One byte of a size line; false when it is malformed.
    bool size_byte(char c);
    // A size line of hexadecimal digits and CR LF alone, whole at the
    // front of the n bytes at p: its size taken, its length returned; 0
    // for any other, which is read byte by byte.
    int plain_size_line(const char* p, int n);
    // The size line ended, with the body `body_length` bytes long.
    void size_line_read(int body_length);
    void next_size_line();

    int limit;
    chunked_status state = chunked_status::incomplete;
    phase at = phase::size;
    int digits = 0;       // hexadecimal digits of the size so far, leading zeros too
    int line_length = 0;  // bytes of the size line so far
    int remaining = 0;    // the chunk's size, then its bytes still to come
};

// Decodes the whole chunked body `rest` (what follows the header block)
// into `body`; a body over `limit` bytes is too large.
chunked_status decode_chunked(const str& rest, str& body, int limit);

#endif
