// The dialog state of the phone's calls, as the dialog event package
// publishes it.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

void sip::dialog_state_change(sip_connection& call, int state) {
    str name(call.name);
    debug_log(6, "Dialog %s: state %d -> %d\n", name.c_str(), call.dialog_state, state);
    call.dialog_state = state;
}
