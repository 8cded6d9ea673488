#include "app/ntp_client.h"

#include "app/settings_store.h"
#include "foundation/debug_log.h"

void ntp_client::start(settings_store& settings) {
    settings.add_observer(setting_id::ntp_server, &ntp_client::on_setting, this, nullptr);
}

void ntp_client::on_setting(int, const str& value, void* context, void*) {
    static_cast<ntp_client*>(context)->set_server(value);
}

void ntp_client::set_server(const str& text) {
    server = text;
    tries = 0;
}

void ntp_client::receive(const str& body) {
    debug_log(6, "ntp_client: reply of %d bytes not taken\n", body.length());
}
