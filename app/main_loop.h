// The one loop of the phone application: waits on the LPCP listener and on
// every phone's connection, feeds received bytes to the phones, runs due
// timers, creates a phone per accepted connection and destroys a phone
// whose connection has ended.
#ifndef APP_MAIN_LOOP_H
#define APP_MAIN_LOOP_H

#include "foundation/str.h"
#include "foundation/tcp.h"

struct app_options {
    str html_dir = str("html/");
    int port = 1298;
    // The address the LPCP port listens on. LPCP has no authentication:
    // whoever reaches the port commands a phone, so by default only local
    // programs can.
    str address = str("127.0.0.1");
    // "--help" was given: the usage is printed and the program ends.
    bool help = false;
};

// Reads the command line; false (after logging the usage lines) on an
// unknown argument or an option without its value.
bool parse_options(int argc, const char* const* argv, app_options& options);

// The usage text that "--help" prints.
extern const char* const app_usage_text;

// The LPCP listening socket.
extern tcp lpcp_listener;

// One pass of the loop.
void main_loop_pass();

// Destroys every phone (for tests and orderly shutdown).
void destroy_all_phones();

// The program: options, listener, then the loop for ever.
int app_main(int argc, const char* const* argv);

#endif
