// The SIP stack's reports to the user interface. Until the screens take
// them, every event is logged, so that the log shows what the stack
// reported and in which order.
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

void gui_object::on_stack_command(const str& event, const str& a1, const str& a2, const str& a3, const str& a4,
                                  const str& a5, const str& a6, const str& a7) {
    str w(event), s1(a1), s2(a2), s3(a3), s4(a4), s5(a5), s6(a6), s7(a7);
    debug_log(5, "Stack event: %s|%s|%s|%s|%s|%s|%s|%s\n", w.c_str(), s1.c_str(), s2.c_str(), s3.c_str(), s4.c_str(),
              s5.c_str(), s6.c_str(), s7.c_str());
    // A change of address behind a NAT: the function-key lamps follow.
    if (event == "NAT") update_fkey_leds(0);
}
