#include "web/webclient.h"

#include "foundation/debug_log.h"

void webclient::receive(const str& data, int number) {
    debug_log(6, "webclient: %d bytes on WC%d without a request\n", data.length(), number);
}

void webclient::close(int) {}

void webclient::flow_control(int) {}
