// The command entry of the stack: a word, compared without regard to case,
// and six arguments, dispatched through one table. Words the table does not
// hold are ignored.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

namespace {

// Turns a command word and its text arguments into a call of one of the agent's methods.
// sip::command bundles references to its arguments, walks the table from the top and runs the
// handler of the first entry whose word matches. Most handlers are small lambdas that pass the
// arguments on, some after turning text into a number or an address. DIALOG and SUBPRES go to
// functions that choose again by a second word, held in the first argument. Handlers return
// nothing, so the caller gets no outcome from here.
struct command_args {
    // These are references, not copies: they hold only while the caller's strings live, so a
    // handler must not keep the struct for work done after it returns.
    const str& a1;
    const str& a2;
    const str& a3;
    const str& a4;
    const str& a5;
    const str& a6;
};

// A plain function pointer, so a lambda in the table can capture nothing and gets all it needs
// through these two parameters.
typedef void (*command_handler)(sip& agent, const command_args& a);

struct command_entry {
    const char* word;
    command_handler handler;
};

// Dialog subscriptions: SUBSCRIBE or UNSUBSCRIBE, key, watched address,
// purpose.
void dialog_command(sip& s, const command_args& a) {
    // UNSUBSCRIBE keeps the argument places of SUBSCRIBE: the purpose stays in a4, and an address
    // in a3 is not read. Any other first argument does nothing.
    if (a.a1 == "SUBSCRIBE")
        s.subscribe_dialog(a.a2, sip_address(a.a3), a.a4);
    else if (a.a1 == "UNSUBSCRIBE")
        s.unsubscribe_dialog(a.a2, a.a4);
}

void presence_command(sip& s, const command_args& a) {
    // Both words reach the same method, told apart by its last argument, 1 to subscribe and 0 to
    // end it.
    if (a.a1 == "SUBSCRIBE")
        s.subscribe_presence(sip_address(a.a2), 1);
    else if (a.a1 == "UNSUBSCRIBE")
        s.subscribe_presence(sip_address(a.a2), 0);
}

// Some rows share a method: DENY is REJECT with a fixed answer, and ACKS and ACK differ only in
// the last argument. REMOTE_KEYMAP builds its text, so an a2 of 5 is sent as Signal=5.
const command_entry command_table[] = {
    {"DIAL", [](sip& s, const command_args& a) { s.dial(a.a1, a.a2, a.a3, a.a4, a.a5, a.a6); }},
    // DIAL2: target, local address, media ports, Referred-By, extra lines;
    // the target is the remote address too.
    {"DIAL2", [](sip& s, const command_args& a) { s.dial3(a.a1, a.a2, a.a3, a.a2, a.a4, a.a5, a.a6); }},
    {"DIAL3", [](sip& s, const command_args& a) { s.dial3(a.a1, a.a2, a.a3, a.a4, a.a5, str(), a.a6); }},
    {"REFER", [](sip& s, const command_args& a) { s.start_transfer(a.a1, a.a2); }},
    {"TRANSFER", [](sip& s, const command_args& a) { s.transfer_with_replaces(a.a1, a.a2); }},
    {"CANCEL", [](sip& s, const command_args& a) { s.cancel(a.a1); }},
    {"CLOSE", [](sip& s, const command_args& a) { s.close(a.a1, a.a2, a.a3); }},
    {"DENY", [](sip& s, const command_args& a) { s.reject(a.a1, str("486 Busy Here")); }},
    {"REJECT", [](sip& s, const command_args& a) { s.reject(a.a1, a.a2); }},
    {"SERVICE_UNAVAILABLE", [](sip& s, const command_args& a) { s.service_unavailable(a.a1); }},
    {"ACCEPT", [](sip& s, const command_args& a) { s.accept(a.a1); }},
    {"PICKUP", [](sip& s, const command_args& a) { s.pickup(a.a1, a.a2); }},
    {"CMC", [](sip& s, const command_args& a) { s.cmc(a.a1, a.a2, a.a3); }},
    {"URL", [](sip& s, const command_args& a) { s.send_www_control_url(a.a1); }},
    {"PRESENCE", [](sip& s, const command_args& a) { s.publish_presence(a.a1); }},
    {"OFFHOOK", [](sip& s, const command_args& a) { s.offhook(a.a1); }},
    {"ONHOOK", [](sip& s, const command_args& a) { s.onhook(a.a1); }},
    {"COMPLETE", [](sip& s, const command_args& a) { s.publish_number_guessing(a.a1.value(), a.a2); }},
    {"PROXY-CONFIG", [](sip& s, const command_args& a) { s.publish_proxy_config(a.a1.value()); }},
    {"MOH", [](sip& s, const command_args& a) { s.moh(a.a1, a.a2, a.a3); }},
    {"PROGRESS", [](sip& s, const command_args& a) { s.progress(a.a1); }},
    {"ACKS", [](sip& s, const command_args& a) { s.ack(a.a1, a.a2, 1); }},
    {"ACK", [](sip& s, const command_args& a) { s.ack(a.a1, a.a2, 0); }},
    {"BUSY", [](sip& s, const command_args& a) { s.busy(a.a1); }},
    {"RESET", [](sip& s, const command_args& a) { s.reset(a.a1); }},
    {"REDIRECT", [](sip& s, const command_args& a) { s.redirect(a.a1, a.a2, a.a3); }},
    {"TRANSFER_RESPONSE", [](sip& s, const command_args& a) { s.send_refer_notify(a.a1, a.a2, a.a3); }},
    {"START_CALL_RESULT", [](sip& s, const command_args& a) { s.answer_refer(a.a1, a.a2); }},
    {"RTP", [](sip& s, const command_args& a) { s.set_rtp(a.a1, a.a2.value(), a.a3.value()); }},
    {"INFO", [](sip& s, const command_args& a) { s.send_info_body(a.a1, a.a2, a.a3); }},
    {"MWI_SUBSCRIBE", [](sip& s, const command_args& a) { s.subscribe_mwi(a.a1.value(), a.a2, a.a3); }},
    {"CONFIG_SUBSCRIBE", [](sip& s, const command_args& a) { s.subscribe_config(sip_address(a.a1), 1); }},
    {"REMOTE_KEYMAP",
     [](sip& s, const command_args& a) { s.send_info_body(a.a1, str("application/dtmf-relay"), str("Signal=") + a.a2); }},
    {"REREGISTER", [](sip& s, const command_args&) { s.reregister_identities(); }},
    {"DIALOG", &dialog_command},
    {"SUBPRES", &presence_command},
    {"REBOOT", [](sip& s, const command_args& a) { s.reboot(a.a1); }},
};

}  // namespace

void sip::command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                  const str& a6) {
    // The copies serve the log line alone; the lookup and the handlers use the caller's own
    // strings.
    str w(word);
    str first(a1);
    debug_log(7, "sip::command: %s %s\n", w.c_str(), first.c_str());
    const command_args args{a1, a2, a3, a4, a5, a6};
    for (const command_entry& e : command_table) {
        // The whole word has to match, so DIAL, DIAL2 and DIAL3 can stand in any order in the
        // table.
        if (word == e.word) {
            e.handler(*this, args);
            return;
        }
    }
}
