// The entry by which tests make the phone send a SIP request of their own.
//
// From outside the process (system tests), the application takes the LPCP
// request
//
//     TEST SIPSEND LPCP/1.1
//     Content-Length: <length of the SIP text>
//     CSeq: <n>
//
//     <the SIP request text>
//
// only when vant710 was started with the environment variable
// VANT710_TEST_HOOKS=1; otherwise it answers it like any request and
// ignores it with a log line. The text is parsed and sent through the
// phone's SIP send path, which routes it as any request of the stack.
#ifndef SIP_TRANSPORT_TEST_SEND_H
#define SIP_TRANSPORT_TEST_SEND_H

#include "foundation/str.h"
#include "sip/agent/sip.h"

class phone;

// Parses the text and hands it to send_packet on the phone's SIP stack.
// False (with a log line) when the text is no well-formed request.
bool sip_send_test_request(sip& agent, const str& message_text);
bool sip_send_test_request(phone& target, const str& message_text);

#endif
