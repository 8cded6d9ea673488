// The ringer melodies and the distinctive rings.
#include "ui/screens/ringer_table.h"

namespace {

struct ringer_row_data {
    int text_id;
    const char* name;
    // One command per line, each ended by a line feed. The last number of a tone's PLAY line is
    // its pitch in Hz.
    const char* program;
};

// The position in this array is the row number that the functions below take and return: row 0 is
// Ringer1 and row 7 is Ringer8. Reordering the rows changes what a row number means, while a name
// still finds its ringer through ringer_row.
const ringer_row_data ringers[] = {
    {229, "Ringer1", "FILE RINGER\nPLAY 1000 0 0\nLOOP 2 0 0\n"},
    {230, "Ringer2", "DING 700 50 440\nDING 300 50 380\nPLAY 500 0 0\nLOOP 3 0 0\n"},
    {231, "Ringer3", "PLAY 100 50 800\nPLAY 100 50 950\nPLAY 100 50 1130\nLOOP 3 3 0\nPLAY 2000 0 0\nLOOP 5 0 1\n"},
    {232, "Ringer4", "PLAY 50 50 2000\nPLAY 50 50 2400\nLOOP 2 8 0\nPLAY 3000 0 0\nLOOP 4 0 1\n"},
    {233, "Ringer5", "PLAY 500 50 890\nPLAY 500 50 666\nLOOP 2 0 0\n"},
    {234, "Ringer6", "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 4 0\nPLAY 1000 0 0\nLOOP 4 0 1\n"},
    {235, "Ringer7", "PLAY 125 50 1235\nPLAY 125 50 1425\nLOOP 2 3 0\nPLAY 500 0 0\nLOOP 4 0 1\n"},
    {236, "Ringer8", "PLAY 350 50 615\nPLAY 120 50 1135\nLOOP 2 3 0\nPLAY 500 0 0\nLOOP 4 0 1\n"},
};

// Taken from the array, so a row added above enters the range checks and the search without
// another edit.
constexpr int count = static_cast<int>(sizeof ringers / sizeof ringers[0]);

// Each distinctive ring is the same warble (50 ms of 775 Hz and 50 ms of
// 555 Hz) in a cadence of its own.
struct bellcore_row {
    const char* name;
    const char* program;
};

// Adjacent string literals join into one program, so each piece must end with its own line feed.
// Row 0 is dr2, so the number in a name is row + 2.
const bellcore_row bellcore[] = {
    {"Bellcore-dr2",
     "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 8 0\nPLAY 400 0 0\nPLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 8 0\n"
     "PLAY 4000 0 0\nLOOP 8 0 1\n"},
    {"Bellcore-dr3",
     "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 4 0\nPLAY 200 0 0\nLOOP 4 2 1\nPLAY 50 50 775\nPLAY 50 50 555\n"
     "LOOP 2 8 0\nPLAY 4000 0 0\nLOOP 9 0 2\n"},
    {"Bellcore-dr4",
     "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 3 0\nPLAY 200 0 0\nPLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 10 0\n"
     "PLAY 200 0 0\nPLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 3 0\nPLAY 4000 0 0\nLOOP 12 0 1\n"},
    {"Bellcore-dr5", "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 10 0\n"},
};

constexpr int bellcore_rows = static_cast<int>(sizeof bellcore / sizeof bellcore[0]);

}  // namespace

int ringer_count() { return count; }
str ringer_name(int row) { return row >= 0 && row < count ? str(ringers[row].name) : str(); }
str ringer_program(int row) { return row >= 0 && row < count ? str(ringers[row].program) : str(); }
// Outside the table the result is 0, an id that no row above uses.
int ringer_text_id(int row) { return row >= 0 && row < count ? ringers[row].text_id : 0; }

// "ringer3" gives 2. The -1 for an unknown name may go straight into ringer_name or
// ringer_program, whose range check turns it into empty text.
int ringer_row(const str& name) {
    for (int row = 0; row < count; row++)
        if (name == ringers[row].name) return row;
    return -1;
}

int bellcore_count() { return bellcore_rows; }
str bellcore_name(int row) { return row >= 0 && row < bellcore_rows ? str(bellcore[row].name) : str(); }
str bellcore_program(int row) { return row >= 0 && row < bellcore_rows ? str(bellcore[row].program) : str(); }
