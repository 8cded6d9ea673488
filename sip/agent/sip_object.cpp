// The user agent object itself: its construction, its event sink and its
// status text.
#include "sip/agent/sip.h"

namespace {

// The hooks through which the pending packets ask the agent what only it
// knows (pending_records::hooks).
bool users_call_hook(void* agent, const str& call_id) { return static_cast<sip*>(agent)->of_users_call(call_id); }
void time_out_hook(void* agent, int id) { static_cast<sip*>(agent)->pending_packet_timeout(id); }

}  // namespace

sip::sip() : pending({this, &users_call_hook, &time_out_hook}) {}

void sip::emit(const str& word, const str& subject, const str& a1, const str& a2, const str& a3, const str& a4,
               const str& a5, const str& a6, const str& a7) {
    if (!event_callback) return;
    event_callback(event_context, word, subject, a1, a2, a3, a4, a5, a6, a7);
}

str sip::status() const {
    const struct {
        const char* name;
        int count;
    } lines[] = {
        {"connections: ", connections.size()},
        {"notifications: ", notifications.size()},
        {"subscriptions: ", subscriptions.size()},
        {"dialog_subscriptions: ", dialog_subscriptions.size()},
        {"dialog_states: ", dialog_states.size()},
        {"pending_packets: ", pending_packets.size()},
        {"received_packets: ", received_packets.size()},
        {"dirty_hosts: ", dirty_hosts.size()},
    };
    str out;
    for (const auto& line : lines) out += str(line.name) + str(line.count, 0) + "\r\n";
    return out;
}
