#include "web/webserver.h"

#include "app/phone.h"
#include "foundation/debug_log.h"
#include "security/tls_sessions.h"
#include "web/web_certificate.h"

namespace {

// A new value of `webserver_cert` replaces the pair the server holds.
void on_certificate_setting(int, const str& value, void* context, void*) {
    if (value.is_empty()) return;
    webserver& server = *static_cast<webserver*>(context);
    web_load_certificate(server.identity, value);
    server.identity_loaded = true;
}

}  // namespace

void webserver::start() {
    http_connections = https_connections = xml_connections = tls_sessions = 0;
    if (settings_store* settings = current_settings())
        settings->add_observer(setting_id::webserver_cert, &on_certificate_setting, this, nullptr);
}

const tls_identity& webserver::https_identity() {
    if (identity_loaded) return identity;
    identity_loaded = true;
    settings_store* settings = current_settings();
    const str made = web_certificate_start(identity, settings ? settings->get(setting_id::webserver_cert) : str());
    if (!made.is_empty() && settings) settings->set(setting_id::webserver_cert, made, false);
    return identity;
}

void webserver::receive(int connection, const str& data, int is_https) {
    debug_log(6, "webserver: %d bytes on %s connection %d not served\n", data.length(), is_https ? "HTTPS" : "HTTP",
              connection);
}

void webserver::accept(int connection, const str&, int is_xml) {
    if (is_xml) debug_log(6, "webserver: XML connection %d not served\n", connection);
}

void webserver::close(int, int, int) {}

tls_connection webserver::new_https_tls() {
    tls_connection c(0, &https_identity());
    settings_store* settings = current_settings();
    c.allow_weak_suites = settings && settings->is_true_setting(setting_id::tls_weak_suites);
    return c;
}

str webserver::print_statistics() const {
    str s("http connections: ");
    s += str(http_connections, 0);
    s += "\r\nhttps connections: ";
    s += str(https_connections, 0);
    s += "\r\nxml connections: ";
    s += str(xml_connections, 0);
    s += "\r\ntls sessions: ";
    s += str(::tls_sessions.size(), 0);  // the program's session cache
    s += "\r\n";
    return s;
}
