// The web interface's call control: dial, hang up, accept.
#include "ui/core/gui_object.h"

void gui_object::remote_key(const str& word, const str& number) {
    if (word == "DIAL") {
        if (!number.is_empty()) dial_number(str("ENTER"), number, outgoing_uri());
    } else if (word == "HANGUP") {
        hangup_states(0, 8);
        if (!completion_subscription.is_empty() && !completion_background) unsubscribe_call_completion();
        update_mode(0);
    } else if (word == "ACCEPT") {
        key(str("ENTER"), 1);
    }
}
