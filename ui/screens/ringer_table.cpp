// The ringer melodies.
#include "ui/screens/ringer_table.h"

namespace {

struct ringer_row {
    int text_id;
    const char* name;
    const char* program;
};

const ringer_row ringers[] = {
    {229, "Ringer1", "FILE RINGER\nPLAY 1000 0 0\nLOOP 2 0 0\n"},
    {230, "Ringer2", "DING 700 50 440\nDING 300 50 380\nPLAY 500 0 0\nLOOP 3 0 0\n"},
    {231, "Ringer3", "PLAY 100 50 800\nPLAY 100 50 950\nPLAY 100 50 1130\nLOOP 3 3 0\nPLAY 2000 0 0\nLOOP 5 0 1\n"},
    {232, "Ringer4", "PLAY 50 50 2000\nPLAY 50 50 2400\nLOOP 2 8 0\nPLAY 3000 0 0\nLOOP 4 0 1\n"},
    {233, "Ringer5", "PLAY 500 50 890\nPLAY 500 50 666\nLOOP 2 0 0\n"},
    {234, "Ringer6", "PLAY 50 50 775\nPLAY 50 50 555\nLOOP 2 4 0\nPLAY 1000 0 0\nLOOP 4 0 1\n"},
    {235, "Ringer7", "PLAY 125 50 1235\nPLAY 125 50 1425\nLOOP 2 3 0\nPLAY 500 0 0\nLOOP 4 0 1\n"},
    {236, "Ringer8", "PLAY 350 50 615\nPLAY 120 50 1135\nLOOP 2 3 0\nPLAY 500 0 0\nLOOP 4 0 1\n"},
};

constexpr int count = static_cast<int>(sizeof ringers / sizeof ringers[0]);

}  // namespace

int ringer_count() { return count; }
str ringer_name(int row) { return row >= 0 && row < count ? str(ringers[row].name) : str(); }
str ringer_program(int row) { return row >= 0 && row < count ? str(ringers[row].program) : str(); }
int ringer_text_id(int row) { return row >= 0 && row < count ? ringers[row].text_id : 0; }
