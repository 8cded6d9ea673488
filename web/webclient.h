#ifndef WEB_WEBCLIENT_H
#define WEB_WEBCLIENT_H

#include "foundation/str.h"

// The web client of a phone: documents and sound fetched through the
// daemon's "WC" tunnels.
class webclient {
public:
    void receive(const str& data, int number);
    void close(int number);
    void flow_control(int size);
};

#endif
