#include "web/pcap_buffer.h"

void pcap_buffer::add(const str& record) {
    records.push_back(record);
    total += record.length();
    while (total >= limit && !records.empty()) {
        total -= records.front().length();
        records.pop_front();
    }
}
