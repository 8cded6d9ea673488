/*
 * Turns settings into the bytes of log records and reads such bytes back. For writing, the fields
 * are joined to one text, which is then framed with its length word and pad byte. For reading, a
 * scan walks the image from frame to frame and splits each text into its fields again. The scan
 * works on the image alone and keeps nothing between calls; its result also tells where the log
 * ends and whether the bytes behind it are still erased.
 */
#include "lid/core/settings_log.h"

namespace {

const str value_trim(" \t\r\n");

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int word_at(const str& image, int offset) {
    return (static_cast<unsigned char>(image[offset]) << 8) | static_cast<unsigned char>(image[offset + 1]);
}

// Splits a record's text; false when it is not name:permission:value.
bool split_text(const str& text, settings_log_record& out) {
    int first = 0;
    while (first < text.length() && text[first] != ':') first++;
    int second = first + 1;
    while (second < text.length() && text[second] != ':') second++;
    // One test covers a text without any colon too: first is then the text's length and second
    // lies one past it.
    if (first == 0 || second >= text.length() || second == first + 1) return false;
    for (int i = 0; i < first; i++)
        if (!is_name_character(text[i])) return false;
    for (int i = first + 1; i < second; i++)
        if (!is_letter(text[i])) return false;
    out.name = text.substr(0, first);
    out.permission = text.substr(first + 1, second - first - 1);
    // Only the first two colons separate, so the value may hold more: "a:RW:b:c" gives the value
    // "b:c".
    out.value = text.substr(second + 1, -1).strip_whitespace(value_trim);
    return true;
}

}  // namespace

str settings_record_text(const str& name, const str& permission, const str& value) {
    str text = name;
    text += ':';
    text += permission;
    text += ':';
    text += value;
    return text;
}

str settings_record(const str& text) {
    // The length word counts itself but not the pad: a text of 5 bytes gives 7, and the record
    // takes 8 bytes.
    const int length = text.length() + 2;
    str record(static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF));
    record += text;
    if (length & 1) record += static_cast<char>(0xFF);
    return record;
}

int settings_record_size(int text_length) {
    const int length = text_length + 2;
    return length + (length & 1);
}

settings_log_scan read_settings_log(const str& image) {
    settings_log_scan scan;
    const int size = image.length();
    int offset = 0;
    while (offset + 2 <= size) {
        const int length = word_at(image, offset);
        if (length == 0xFFFF) break;
        const int next = offset + length + (length & 1);
        if (length < 4 || length > settings_record_max_length || offset + length > settings_log_limit ||
            next > size) {
            scan.cut_short = true;
            break;
        }
        str text = image.substr(offset + 2, length - 2);
        // Only the last record can be torn by a power cut, so an earlier text may end in 0xFF. The
        // length check above guarantees at least two text bytes here.
        const bool last = next + 2 > size || word_at(image, next) == 0xFFFF;
        if (last && static_cast<unsigned char>(text[text.length() - 1]) == 0xFF) {
            scan.cut_short = true;
            break;
        }
        // Cut at the NUL only now, since the torn-record test needs the last byte as stored.
        for (int i = 0; i < text.length(); i++) {
            if (text[i] == 0) {
                text = text.substr(0, i);
                break;
            }
        }
        settings_log_record record;
        if (split_text(text, record)) {
            scan.records.push_back(record);
        } else {
            scan.skipped++;
        }
        offset = next;
    }
    // After an early stop this is the start of the refused record. Its length word is not 0xFFFF,
    // so tail_erased then comes out false.
    scan.end = offset < size ? offset : size;
    scan.tail_erased = true;
    for (int i = scan.end; i < size; i++) {
        if (static_cast<unsigned char>(image[i]) != 0xFF) {
            scan.tail_erased = false;
            break;
        }
    }
    return scan;
}
