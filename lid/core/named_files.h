// Sound data that the application leaves in the daemon: named files, which
// a synthesizer program plays with a FILE step, and the one FIFO, which a
// FIFO step plays while the application keeps filling it from a stream.
// Both live in memory only and are lost at exit.
//
// Both are bounded: all named files together hold at most
// `LidFile::max_total_bytes` in at most `LidFile::max_files` files, the FIFO
// at most `max_fifo_bytes`. What would pass a bound is refused whole and
// leaves what was stored before as it was.
#ifndef LID_CORE_NAMED_FILES_H
#define LID_CORE_NAMED_FILES_H

#include <memory>

#include "foundation/str.h"

// One named file: its bytes and a read position. The files form one chain,
// the newest first. A file that a FILE step is playing stays alive for that
// step after it is deleted from the chain.
class LidFile {
public:
    static constexpr int max_total_bytes = 2 * 1024 * 1024;
    static constexpr int max_files = 64;

    explicit LidFile(const str& file_name) : name(file_name) {}
    LidFile(const LidFile&) = delete;
    LidFile& operator=(const LidFile&) = delete;

    // The byte at the read position (0 to 255), and the position moves on;
    // 0 without moving at or past the end.
    int Read();

    // The first file of that name in the chain (letter case ignored); null
    // when there is none.
    static std::shared_ptr<LidFile> GetFile(const str& name);
    // Appends bytes to the file of that name, made at the head of the chain
    // when there is none. False, with nothing changed, when the bytes would
    // pass the bound of all files or a new file the count of files.
    static bool Store(const str& name, const str& bytes);
    // Takes the file of that name out of the chain; false when there is
    // none.
    static bool Delete(const str& name);
    // Bytes held by the files of the chain.
    static int total_bytes();
    // Empties the chain (for tests).
    static void clear_all();

    str content;
    int position = 0;
    str name;
};

// The FIFO: 16-bit little-endian samples waiting to be played, and the fill
// levels at which the daemon reports the level to the application (FILE
// FIFO): when a request raises it past the high mark, and when playing
// brings it below the low mark.
constexpr int max_fifo_bytes = 256 * 1024;
extern str fifo_file;
extern int fifo_low_threshold;
extern int fifo_high_threshold;

// Takes the next sample off the front of the FIFO into `sample`; false
// (nothing taken) while fewer than two bytes wait. Reports the level when
// it falls below the low mark.
bool fifo_take_sample(short& sample);

#endif
