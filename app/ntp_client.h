#ifndef APP_NTP_CLIENT_H
#define APP_NTP_CLIENT_H

#include "foundation/str.h"
#include "foundation/timeout.h"

class settings_store;

// The phone's SNTP client: sets the phone's clock correction from the
// server named by the `ntp_server` setting.
class ntp_client {
public:
    void start(settings_store& settings);
    static void on_setting(int id, const str& value, void* context, void* argument);
    void set_server(const str& text);
    void receive(const str& body);

    str server;
    str host;
    str port;
    int tries = 0;
    timeout retry;
    timeout resync;
};

#endif
