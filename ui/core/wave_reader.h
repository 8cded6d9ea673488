// The samples of a RIFF/WAVE sound, as the ringer file wants them.
//
// A downloaded ringer is reduced to its "data" chunk, read as 16-bit
// little-endian samples and written big-endian. The format chunk is only
// looked at for a log line: the daemon plays 16-bit linear samples at 8000
// per second, whatever the file says. The result never holds more bytes
// than the body: a data length that reaches past the end of the body is cut
// to what arrived.
#ifndef UI_CORE_WAVE_READER_H
#define UI_CORE_WAVE_READER_H

#include "foundation/str.h"

// The big-endian samples of `body`; empty when it is no RIFF/WAVE text or
// holds no "data" chunk with at least one byte.
str wav_samples(const str& body);

#endif
