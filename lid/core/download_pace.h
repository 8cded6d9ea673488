// The pace that a download of the start-up dialogs (TFTP and HTTP) must
// keep. Their silence timers alone let a server that sends its file in drips
// (a byte, or a block, just before each timer runs out) hold the phone's
// start, and its update, for ever. After a grace for the connection and the
// server's first answer, the bytes received must therefore average at least
// `least_rate` a second since the download began: the largest image the
// flash takes (7 MiB) still arrives over a link of 16 kbit/s, and a server
// that drips is left within a minute. Times are measured on the daemon's
// clock.
#ifndef LID_CORE_DOWNLOAD_PACE_H
#define LID_CORE_DOWNLOAD_PACE_H

#include "foundation/clock.h"

class download_pace {
public:
    static constexpr int grace_ms = 30000;
    static constexpr int least_rate = 2048;  // bytes a second

    // The download begins now.
    download_pace();

    // True once the download has fallen behind the pace with `received`
    // bytes so far.
    bool behind(long long received) const;

private:
    clock_time start;
};

#endif
