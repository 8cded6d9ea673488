#ifndef APP_SYSLOG_CLIENT_H
#define APP_SYSLOG_CLIENT_H

#include <ctime>

#include "foundation/str.h"

// Sends the phone's log lines to the syslog server of the `syslog_server`
// setting.
class syslog_client {
public:
    void set_server(const str& text);
    void send(const str& line, const struct tm& when);

    str server;
    str resolved;
};

#endif
