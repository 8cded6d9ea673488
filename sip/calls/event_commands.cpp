// The commands of transfer, presence, subscriptions and the dialog
// package. Least forms: they do nothing yet.
#include "sip/agent/sip.h"

// Each body is empty and its parameters are unnamed, so a call returns at once: no request is
// sent, no event reaches the owner and no subscription record changes. The caller gets no sign of
// this, since all of them return void.
void sip::start_transfer(const str&, const str&) {}
void sip::transfer_with_replaces(const str&, const str&) {}
void sip::send_refer_notify(const str&, const str&, const str&) {}
void sip::answer_refer(const str&, const str&) {}
void sip::pickup(const str&, const str&) {}
void sip::send_www_control_url(const str&) {}
void sip::publish_presence(const str&) {}
void sip::offhook(const str&) {}
void sip::onhook(const str&) {}
void sip::publish_number_guessing(int, const str&) {}
void sip::publish_proxy_config(int) {}
void sip::subscribe_mwi(int, const str&, const str&) {}
void sip::subscribe_config(const sip_address&, int) {}
void sip::subscribe_dialog(const str&, const sip_address&, const str&) {}
void sip::unsubscribe_dialog(const str&, const str&) {}
void sip::subscribe_presence(const sip_address&, int) {}
