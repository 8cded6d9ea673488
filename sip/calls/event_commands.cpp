// The command words of transfer, the event packages, presence and dialog
// state, as the stack's command entry hands them over.
#include "sip/agent/sip.h"

namespace {

// A decimal argument as the commands read it: no digits give 0.
int number(const str& text) { return text.strip_whitespace(str::lws).value(); }

}  // namespace

bool sip::event_command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str&,
                        const str&) {
    if (word == "REFER") {
        start_transfer(a1, a2);
    } else if (word == "TRANSFER") {
        transfer_attended(a1, a2);
    } else if (word == "TRANSFER_RESPONSE") {
        send_refer_notify(a1, a2, a3);
    } else if (word == "START_CALL_RESULT") {
        answer_refer(a1, a2);
    } else if (word == "PICKUP") {
        pickup(a1, a2);
    } else if (word == "URL") {
        send_www_control_url(a1);
    } else if (word == "PRESENCE") {
        publish_presence(a1);
    } else if (word == "OFFHOOK") {
        offhook(a1);
    } else if (word == "ONHOOK") {
        onhook(a1);
    } else if (word == "COMPLETE") {
        publish_number_guessing(number(a1), a2);
    } else if (word == "PROXY-CONFIG") {
        publish_proxy_config(number(a1));
    } else if (word == "CONFIG_SUBSCRIBE") {
        subscribe_config(sip_address(a1), 1);
    } else if (word == "MWI_SUBSCRIBE") {
        subscribe_mwi(number(a1), a2, a3);
    } else if (word == "DIALOG") {
        if (a1 == "SUBSCRIBE")
            subscribe_dialog(a2, sip_address(a3), a4);
        else if (a1 == "UNSUBSCRIBE")
            unsubscribe_dialog(a2, a4);
    } else if (word == "SUBPRES") {
        if (a1 == "SUBSCRIBE")
            subscribe_presence(sip_address(a2), 1);
        else if (a1 == "UNSUBSCRIBE")
            subscribe_presence(sip_address(a2), 0);
    } else {
        return false;
    }
    return true;
}
