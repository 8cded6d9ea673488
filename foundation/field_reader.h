// Reading the fields of a text one after the other in one pass. The fields
// are those of str::get_field: runs of separators split, leading ones are
// passed over, and in the character form a field that starts with a double
// quote runs to the closing quote, and every field ends at a line end.
#ifndef FOUNDATION_FIELD_READER_H
#define FOUNDATION_FIELD_READER_H

#include "foundation/str.h"

class field_reader {
public:
    // Fields separated by the character `separator`, quotes respected.
    field_reader(const str& text, char separator);
    // Fields separated by any byte of `separators`.
    field_reader(const str& text, const str& separators);

    // The next field (0, 1, ... as get_field numbers them); false when the
    // text has no further field.
    bool next(str& field);
    // The next field; empty when there is none. Loops that stop at the
    // first empty field read with this.
    str next();
    // The text from the start of the field last read to the end (what
    // get_rest gives); empty before the first field and after the last.
    str rest() const;

private:
    bool separates(char c) const;
    // Position of the field after the one starting at `at` (the field last
    // read); -1 when none.
    int following(int at) const;

    str text;
    char separator = 0;
    str separators;
    bool quoted;
    // Start of the field last read; -1 before the first and after the last.
    int start = -1;
    // Where the scan of the field last read stopped (its end, or a line end).
    int scanned_to = 0;
    bool done = false;
};

#endif
