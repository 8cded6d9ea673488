// The command entry of the stack. REREGISTER is the one word the core
// handles itself; the call commands come with the calls.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

void sip::command(const str& word, const str& a1, const str&, const str&, const str&, const str&, const str&) {
    str w(word);
    str first(a1);
    debug_log(7, "sip::command: %s %s\n", w.c_str(), first.c_str());
    if (word == "REREGISTER") reregister_identities();
    // A restart asked by the user interface (a firmware update waits in the
    // settings): after a1 milliseconds, or once the last call has ended.
    if (word == "REBOOT") reboot(a1);
}
