/*
 * Keeps captured packet records within a size budget by dropping the oldest, and builds a trace
 * file from those left.
 */
#include "web/pcap_buffer.h"

void pcap_buffer::add(const str& record) {
    records.push_back(record);
    total += record.length();
    // A single record of 500000 bytes or more empties the list, itself included.
    while (total >= limit && !records.empty()) {
        total -= records.front().length();
        records.pop_front();
    }
}

str pcap_buffer::get_file() const {
    static const char header[24] = {'\xd4', '\xc3', '\xb2', '\xa1', 2, 0, 4, 0, 0, 0, 0, 0,
                                    0,       0,       0,       0,       '\xff', '\xff', 0, 0, 1, 0, 0, 0};
    str file(header, 24);
    for (auto r = records.begin(); r != records.end(); ++r) file += *r;
    return file;
}

void pcap_buffer::clear() {
    records = list_str();
    total = 0;
}
