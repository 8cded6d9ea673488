// The daemon's time stamps. The board's clock has no battery: the first
// reading of the process sets the clock to a fixed date before it reads it.
#ifndef LID_CORE_CTIMESTAMP_H
#define LID_CORE_CTIMESTAMP_H

struct ctimestamp {
    long seconds = 0;
    long microseconds = 0;

    // The current time. The first call of the process asks the board to set
    // the system clock to 2001-12-24 00:00:00 UTC first.
    static ctimestamp now();

    // The instant that the first reading sets.
    static constexpr long clock_start_seconds = 1009152000;
};

#endif
