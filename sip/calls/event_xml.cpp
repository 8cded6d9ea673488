// Text from peers written into dialog-info and PIDF documents.
#include "sip/calls/event_xml.h"

namespace {

// Length of the UTF-8 sequence at `i` (2 to 4), 0 when the bytes there are
// no complete, well-formed sequence.
int utf8_sequence(const str& text, int i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    // Leads 0xc0 and 0xc1 could only begin overlong forms, and those above 0xf4 lie past U+10FFFF;
    // they and stray continuation bytes match no range, so length stays 0.
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    // Tested before the loop reads on, so text[i + k] stays inside the text.
    if (length == 0 || i + length > text.length()) return 0;
    for (int k = 1; k < length; k++)
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
    return length;
}

}  // namespace

str document_text(const str& text) {
    str out;
    for (int i = 0; i < text.length(); i++) {
        const char c = text[i];
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
        // Here continue belongs to the for loop and skips the byte tests below.
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&apos;"; continue;
        default: break;
        }
        // Tab, CR and LF are below 0x20 too and become '?'.
        if (byte < 0x20 || byte == 0x7f) {
            out += '?';
        } else if (byte < 0x80) {
            out += c;
        } else {
            const int length = utf8_sequence(text, i);
            if (length == 0) {
                // Only this one byte is replaced: 0xc3 followed by 'A' gives "?A".
                out += '?';
                continue;
            }
            out += text.substr(i, length);
            // The loop's own i++ steps over the last byte.
            i += length - 1;
        }
    }
    return out;
}
