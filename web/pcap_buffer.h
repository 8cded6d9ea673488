#ifndef WEB_PCAP_BUFFER_H
#define WEB_PCAP_BUFFER_H

#include "foundation/list.h"
#include "foundation/str.h"

// Packets captured by the daemon for the web interface's trace file. The
// oldest records go once the total reaches the limit.
class pcap_buffer {
public:
    static constexpr int limit = 500000;  // the total stays below this

    void add(const str& record);
    // The libpcap trace file: its 24-byte header (Ethernet, snapshot length
    // 65535) and every record held, oldest first.
    str get_file() const;
    void clear();

    int total = 0;
    list_str records;
};

#endif
