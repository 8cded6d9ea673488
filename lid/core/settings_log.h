// The format of the settings log in /dev/mtd4: records one after the other
// from offset 0, each a length word L (16 bits, big-endian: the text's bytes
// plus 2), the text name ":" permission ":" value, and one pad byte 0xFF when
// L is odd, so that every record starts at an even offset. A length word
// 0xFFFF (erased flash) ends the log. The permission "D" marks a deletion.
#ifndef LID_CORE_SETTINGS_LOG_H
#define LID_CORE_SETTINGS_LOG_H

#include <vector>

#include "foundation/str.h"

// Bytes of the settings partition.
constexpr int settings_log_size = 65536;
// A record ends at or before this offset, so that the last two bytes of the
// partition always stay erased and the log always has its end.
constexpr int settings_log_limit = 65533;
// The largest length word a reader takes, and the longest text it allows.
constexpr int settings_record_max_length = 8096;
constexpr int settings_record_max_text = settings_record_max_length - 2;

// name ":" permission ":" value.
str settings_record_text(const str& name, const str& permission, const str& value);
// The record of a text: length word, text, pad byte for an odd length.
str settings_record(const str& text);
// The bytes a record of a text of that length takes, pad byte included.
int settings_record_size(int text_length);

struct settings_log_record {
    str name;
    str permission;
    str value;  // spaces, tabs, CR and LF removed at both ends
};

// What reading a log found.
struct settings_log_scan {
    std::vector<settings_log_record> records;  // the complete records, in order
    int end = 0;               // offset of the end of the log, or of the record that ended it early
    bool cut_short = false;    // a record that is torn or not a record ended the reading
    int skipped = 0;           // complete records left out: their text is not name:permission:value
    bool tail_erased = true;   // every byte from `end` on reads 0xFF
};

// Reads the records of a log image (the partition's bytes, or a shorter
// image, which ends where it ends). Reading stops at the end marker, and
// early at a record that cannot be one that was written whole:
// - a length word below 4 or above 8096, or a record that passes the limit
//   of 65,533 bytes or the end of the image;
// - the last record whose text ends in a 0xFF byte: the rest of its text
//   was never written (a write cut off by a power loss).
// A record whose text does not hold a setting name, a colon, a permission
// of letters and a second colon is left out, and reading goes on. A NUL
// byte in a text ends it.
settings_log_scan read_settings_log(const str& image);

#endif
