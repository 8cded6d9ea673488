// A copy of the settings log outside /dev/mtd4, kept while the log is
// rewritten.
//
// The settings partition is one erase block: rewriting the log (compaction,
// reset) erases every record before the new log is written, and a power cut
// in between would lose every setting. So the new log is first written, with
// a mark, its length and a CRC-32, to a spare area; only then is the settings
// partition erased and written. The log is rewritten as a whole and in the
// same bytes as the copy, and later only appended to, so as long as the log
// begins with the copy's bytes the rewrite was finished and the log is what
// counts; a log that does not begin with them was cut off while it was being
// rewritten, and the copy holds the settings. A cut while the copy itself is
// written leaves the old log untouched (and the copy without a valid CRC).
// Once the log has been rewritten and read back, the copy is marked done
// (a word of its header cleared, which needs no erase) and no longer counts,
// so that a log written later by other means is not overridden by it.
//
// The spare area is the last 128 KiB (two erase blocks of 64 KiB: the copy
// needs a few bytes more than the 64 KiB log) of the ramdisk partition
// /dev/mtd3. A firmware update erases that partition whole and writes its
// image from the start; an image may reach into the spare area, and wins:
// the spare area is used only when it is erased or holds such a copy,
// anything else found there is left alone, and the log is then rewritten in
// place without a copy.
#ifndef LID_CORE_SETTINGS_COPY_H
#define LID_CORE_SETTINGS_COPY_H

#include "foundation/str.h"

// The log image of a complete copy that is not marked done; false when the
// spare area holds none.
bool read_settings_copy(str& image);

enum class settings_copy_write {
    written,  // the spare area holds a complete copy of the image
    none,     // no copy could be written, and no valid copy is left there
    stale,    // no copy could be written, and an older copy may still be valid
};

// Writes a copy of a log image (at most 65,536 bytes) to the spare area.
settings_copy_write write_settings_copy(const str& image);

// Marks the copy done: the log it was written for is complete.
void retire_settings_copy();

#endif
