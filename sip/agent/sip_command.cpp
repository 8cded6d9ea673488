// The command entry of the stack. REREGISTER is the one word the core
// handles itself; the call commands come with the calls.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

void sip::command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                  const str& a6) {
    str w(word);
    str first(a1);
    debug_log(7, "sip::command: %s %s\n", w.c_str(), first.c_str());
    if (word == "REREGISTER") reregister_identities();
    event_command(word, a1, a2, a3, a4, a5, a6);  // transfer and event packages
}
