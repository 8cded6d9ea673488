/*
 * Sets the system clock once per process through the board, then copies clock_now into the stamp.
 */
#include "lid/core/ctimestamp.h"

#include <sys/time.h>

#include "board/board.h"
#include "foundation/clock.h"

ctimestamp ctimestamp::now() {
    static bool clock_set = false;
    if (!clock_set) {
        // Raised before the attempt, so there is no second one.
        clock_set = true;
        timeval start;
        start.tv_sec = clock_start_seconds;
        start.tv_usec = 0;
        board_settimeofday(&start);
    }
    const clock_time t = clock_now();
    ctimestamp stamp;
    stamp.seconds = static_cast<long>(t.seconds);
    stamp.microseconds = static_cast<long>(t.microseconds);
    return stamp;
}
