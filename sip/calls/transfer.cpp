// REFER requests. Transfers are not taken yet: a REFER is answered as a
// method the phone does not implement, and a dialog that only the REFER
// made ends with it.
#include "sip/agent/sip.h"

void sip::receive_refer(sip_connection& call) {
    const sip_packet& refer = call.last_received;
    if (call.call_id.is_empty()) {
        call.call_id = refer.call_id;
        call.remote_address = refer.from;
        call.local_address = refer.to;
    }
    send_response(call, str("501 Not Implemented"), call.remote_cseq, refer.cseq_method);
    if (call.no_session) finish_connection(call);
}
