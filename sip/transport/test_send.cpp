/*
 * Parses a test's text as a SIP request and sends it through the agent's send path; the overload
 * for a phone first makes that phone the current one.
 */
#include "sip/transport/test_send.h"

#include "app/phone.h"
#include "foundation/debug_log.h"
#include "sip/transport/send_path.h"

bool sip_send_test_request(sip& agent, const str& message_text) {
    const sip_packet message(message_text);
    if (message.malformed || !message.is_request) {
        debug_log(1, "TEST SIPSEND: the text is no well-formed SIP request\n");
        return false;
    }
    send_packet(agent, message);
    return true;
}

bool sip_send_test_request(phone& target, const str& message_text) {
    // Settings and LPCP writes belong to the current phone.
    for (auto it = phones.begin(); it != phones.end(); ++it) {
        if (*it == &target) {
            // This is not set back on return, whether or not the text parses.
            current_phone = it;
            return sip_send_test_request(target.agent, message_text);
        }
    }
    debug_log(1, "TEST SIPSEND: no such phone\n");
    return false;
}
