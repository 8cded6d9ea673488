// Failure answers to the phone's requests in a call, the ACK and the BYE
// of a call. The phone places no calls of its own yet: a failure answer to
// its INVITE ends the call; redirection and Error-Info are not followed.
#include "sip/agent/sip.h"

namespace {

void end_failed(sip& agent, sip_connection& call) {
    if (call.last_received.cseq_method == "INVITE" && !call.finished) {
        call.invite_open = 0;
        agent.finish_connection(call);
    }
}

}  // namespace

void sip::response_300(sip_connection& call) { end_failed(*this, call); }
void sip::response_301(sip_connection& call) { end_failed(*this, call); }
void sip::response_redirect(sip_connection& call) { end_failed(*this, call); }
void sip::response_305(sip_connection& call) { end_failed(*this, call); }
void sip::response_380(sip_connection& call) { end_failed(*this, call); }
void sip::response_400(sip_connection& call) { end_failed(*this, call); }
void sip::response_401(sip_connection& call) { end_failed(*this, call); }
void sip::response_402(sip_connection& call) { end_failed(*this, call); }
void sip::response_403(sip_connection& call) { end_failed(*this, call); }
void sip::response_404(sip_connection& call) { end_failed(*this, call); }
void sip::response_405(sip_connection& call) { end_failed(*this, call); }
void sip::response_406(sip_connection& call) { end_failed(*this, call); }
void sip::response_407(sip_connection& call) { end_failed(*this, call); }
void sip::response_408(sip_connection& call) { end_failed(*this, call); }
void sip::response_409(sip_connection& call) { end_failed(*this, call); }
void sip::response_410(sip_connection& call) { end_failed(*this, call); }
void sip::response_411(sip_connection& call) { end_failed(*this, call); }
void sip::response_413(sip_connection& call) { end_failed(*this, call); }
void sip::response_414(sip_connection& call) { end_failed(*this, call); }
void sip::response_415(sip_connection& call) { end_failed(*this, call); }
void sip::response_420(sip_connection& call) { end_failed(*this, call); }
void sip::response_422(sip_connection& call) { end_failed(*this, call); }
void sip::response_480(sip_connection& call) { end_failed(*this, call); }
void sip::response_481(sip_connection& call) { end_failed(*this, call); }
void sip::response_482(sip_connection& call) { end_failed(*this, call); }
void sip::response_483(sip_connection& call) { end_failed(*this, call); }
void sip::response_484(sip_connection& call) { end_failed(*this, call); }
void sip::response_485(sip_connection& call) { end_failed(*this, call); }
void sip::response_486(sip_connection& call) { end_failed(*this, call); }
void sip::response_487(sip_connection& call) { end_failed(*this, call); }
void sip::response_488(sip_connection& call) { end_failed(*this, call); }
void sip::response_491(sip_connection& call) { end_failed(*this, call); }
void sip::response_500(sip_connection& call) { end_failed(*this, call); }
void sip::response_501(sip_connection& call) { end_failed(*this, call); }
void sip::response_502(sip_connection& call) { end_failed(*this, call); }
void sip::response_503(sip_connection& call) { end_failed(*this, call); }
void sip::response_504(sip_connection& call) { end_failed(*this, call); }
void sip::response_505(sip_connection& call) { end_failed(*this, call); }
void sip::response_600(sip_connection& call) { end_failed(*this, call); }
void sip::response_603(sip_connection& call) { end_failed(*this, call); }
void sip::response_604(sip_connection& call) { end_failed(*this, call); }
void sip::response_606(sip_connection& call) { end_failed(*this, call); }

void sip::receive_ack(sip_connection& call) { call.invite_open = 0; }

void sip::receive_bye(sip_connection& call) {
    send_bye_ok(call);
    if (call.report_closed) emit(str("CLOSED"), call.name);
    call.report_closed = 0;
    call.invite_open = 0;
    finish_connection(call);
}

str sip::error_info_uri(const sip_connection&) const { return str(); }

void sip::follow_error_info(sip_connection&, const str&) {}
