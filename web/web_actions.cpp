// The form and query actions of the web server: call control, keys, the
// capture switches, firmware update, settings forms, the phone book and the
// trusted certificates. Every call answers the request once: with a page,
// or with the fixed reply of command.htm.
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/field_reader.h"
#include "foundation/text_conversion.h"
#include "security/trusted_certificates.h"
#include "sip/message/param_text.h"
#include "sip/message/url_text.h"
#include "web/form_text.h"
#include "web/web_certificate.h"
#include "web/webserver.h"

namespace {

using connection_it = list_http_connection::iterator;

str field(const str& form, const char* name) { return form.get_record_content(str(name), ':', str(" \t\r\n")); }

void send_pcap_request(phone& p, const char* command) {
    str m(command);
    m += " LPCP/1.1\r\nCSeq: ";
    m += p.next_cseq();
    m += "\r\n\r\n";
    p.send_lpcp(m);
}

// A speed-dial index as a form sends it: one to three digits.
bool speed_dial_index(const str& value) { return value.length() >= 1 && value.length() <= 3 && value.is_number(); }

// The function key N of a settings form: its type word and its target.
void store_function_key(phone& p, const str& form, const str& name, const str& type) {
    const int n = field_number(name, 4);
    if (n < 0) return;
    const str argument = form.get_record_content(str("f_arg") + name.substr(4, -1), ':', str(" \t\r\n"));
    str target = argument.is_empty() ? str() : p.gui.complete_uri(argument);
    if (!target.is_empty() && type == "icom") {
        str display, url, params, scheme, user, host, port, uri_params, headers;
        parse_contact(target, display, url, params, 0);
        parse_url(url, scheme, user, host, port, uri_params, headers);
        if (get_param(uri_params, str("intercom"), ';').is_empty())
            target = target.substr(0, target.length() - 1) + str(";intercom=true>");
    }
    p.settings.set_indexed(setting_id::fkey, n, type + str(" ") + target, false);
}

// The network page's VLAN radio. "on" stores vlan as the menu's entry does,
// from the fields vlan_id and vlan_qos as the form left them (an empty id
// beside a priority becomes "0"); "off" stores no VLAN (empty), which is
// what the daemon reads. Any other value is stored as it came.
void store_vlan_radio(settings_store& settings, const str& radio) {
    if (radio == "off") {
        settings.set(setting_id::vlan, str(), false);
        return;
    }
    if (radio != "on") {
        settings.set(setting_id::vlan, radio, false);
        return;
    }
    if (settings.get(setting_id::vlan_id).is_empty() && !settings.get(setting_id::vlan_qos).is_empty())
        settings.set(setting_id::vlan_id, str("0"), false);
    settings.set(setting_id::vlan, settings.get(setting_id::vlan_id) + str(" ") + settings.get(setting_id::vlan_qos),
                 false);
}

// Stores every field of a settings form. A password field that comes back
// with its placeholder leaves the password as it is. The VLAN radio is
// stored last, from the id and priority the same form stored.
void store_settings(phone& p, const str& form) {
    settings_store& settings = p.settings;
    settings.enable_notify(false);
    bool vlan_radio_posted = false;
    str vlan_radio;
    str lines = form;
    while (!lines.is_empty()) {
        const str line = lines.cut_line(false);
        const int colon = line.find(str(":"));
        const str name = (colon < 0 ? line : line.substr(0, colon)).strip_whitespace(str(" \t\r\n"));
        const str value = colon < 0 ? str() : line.substr(colon + 1, -1).strip_whitespace(str(" \t\r\n"));
        if (name.is_empty() || name == "SETTINGS" || name.substr(0, 5) == "f_arg") continue;
        if (value.compare_sensitiv(password_placeholder)) continue;
        if (name.substr(0, 4) == "f_op") {
            store_function_key(p, form, name, value);
            continue;
        }
        const int id = settings.find(name);
        if (id == setting_id::webserver_cert && !value.is_empty() && !web_certificate_acceptable(value)) {
            // The same pair check as the certificate upload: a pair that
            // does not load never reaches the setting.
            debug_log(3, "webserver: the form's web server certificate refused\n");
            continue;
        }
        if (id == setting_id::vlan) {
            vlan_radio_posted = true;
            vlan_radio = value;
            continue;
        }
        if (id < settings_store::scalar_count) {
            settings.set(id, value, false);
            if (id == setting_id::active_line)
                settings.set(setting_id::outgoing_identity, settings.get(setting_id::active_line), false);
            continue;
        }
        int array = -1, index = 0;
        if (settings.find_element(name, array, index)) settings.set_indexed(array, index, value, false);
    }
    if (vlan_radio_posted) store_vlan_radio(settings, vlan_radio);
    settings.enable_notify(true);
}

const char* const command_body =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n<html>\r\n</html>\r\n";

}  // namespace

void webserver::do_actions(connection_it connection, const str& page, const str& query) {
    phone* p = current_phone_or_null();
    if (!p) {
        serve_file(connection, page, false);
        return;
    }
    const str form = form_decode(query);
    const str namedel = field(form, "namedel");
    const str nameedit = field(form, "nameedit");
    edit_name = edit_number = edit_search = edit_contact = str();
    gui_object& gui = p->gui;
    // What the actions change is the web user's change.
    const settings_writer_scope writer(&p->settings, settings_writer::web);

    if (!field(form, "swload").is_empty()) {
        const str firmware = field(form, "firmware");
        const str bootloader = field(form, "bootloader");
        gui.firmware_url = firmware;
        gui.bootloader_url = bootloader;
        if (!firmware.is_empty()) p->settings.set(setting_id::update_host_f, str(), true);
        if (!bootloader.is_empty()) p->settings.set(setting_id::update_host_b, str(), true);
        gui.start_update();
        serve_file(connection, page, false);
        return;
    }
    if (!field(form, "cleartrace").is_empty()) {
        p->agent.clear_trace();
        serve_file(connection, page, false);
        return;
    }
    if (!field(form, "start_pcap").is_empty()) {
        send_pcap_request(*p, "PCAP START");
        p->pcap.clear();
        serve_file(connection, page, false);
        return;
    }
    if (!field(form, "stop_pcap").is_empty()) {
        send_pcap_request(*p, "PCAP STOP");
        serve_file(connection, page, false);
        return;
    }
    static const struct {
        const char* field;
        const char* word;
        const char* reply;
    } call_control[] = {{"HANGUP", "HANGUP", "index.htm"},
                        {"NUMBER", "DIAL", "index.htm"},
                        {"ACCEPT", "ACCEPT", "index.htm"},
                        {"ADRNUMBER", "DIAL", "adr.htm"}};
    for (const auto& c : call_control) {
        const str value = field(form, c.field);
        if (value.is_empty()) continue;
        gui.remote_key(str(c.word), value);
        serve_file(connection, str(c.reply), false);
        return;
    }
    const str speeddial = field(form, "speeddial");
    if (speed_dial_index(speeddial)) {
        gui.remote_key(str("DIAL"), p->settings.get_indexed(setting_id::speed, speeddial.value()));
        serve_file(connection, str("speed.htm"), false);
        return;
    }
    if (page == "command.htm") {
        str status("HTTP/1.1 400 Bad Request\r\n");
        const str dial = field(form, "DIAL");
        if (!dial.is_empty()) {
            gui.remote_key(str("DIAL"), dial);
            status = str("HTTP/1.1 200 Ok\r\n");
        }
        const str keys = field(form, "KEY");
        if (!keys.is_empty()) {
            field_reader key_fields(keys, ' ');
            for (str key = key_fields.next(); !key.is_empty(); key = key_fields.next()) {
                gui.key(key, 1);
                gui.draw();
            }
            status = str("HTTP/1.1 200 Ok\r\n");
        }
        str text = status;
        text += "Server: drux embedded\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\nContent-Length: ";
        text += str(str(command_body).length(), 0);
        text += "\r\n\r\n";
        text += command_body;
        reply(connection, text);
        end_request(connection);
        return;
    }

    // The requests of the actions below, from this CSeq on, decide when
    // the page is served and what it says of the changes.
    const int first_cseq = p->cseq;
    const int64_t filed_before = p->settings.requests_filed();
    if (!field(form, "RESET").is_empty()) p->settings.reset();
    if (!field(form, "REBOOT").is_empty())
        p->agent.command(str("REBOOT"), str("1000"), str(), str(), str(), str(), str());
    if (!field(form, "SETTINGS").is_empty()) store_settings(*p, form);

    str reply_page = page;
    if (!field(form, "SaveAP").is_empty()) {
        gui.edit_phonebook(form);
    } else if (!field(form, "clearlog").is_empty()) {
        log_buffer_clear();
    } else if (!field(form, "ADD_BOOK").is_empty()) {
        gui.add_phonebook_entry(numeric_refs_to_utf8(field(form, "tbook_name")), field(form, "tbook_number"),
                                numeric_refs_to_utf8(field(form, "tbook_search")), field(form, "tbook_contact"));
    } else if (!namedel.is_empty() && page == "trusted.htm") {
        remove_certificate(static_cast<unsigned>(namedel.value()));
        reply_page = str("trusted.htm");
    } else if (!namedel.is_empty()) {
        gui.delete_phonebook_entry(namedel.value());
        reply_page = str("adr.htm");
    } else if (!nameedit.is_empty()) {
        const int i = nameedit.value();
        edit_number = p->settings.get_indexed(setting_id::tu_, i);
        edit_name = utf8_to_numeric_refs(p->settings.get_indexed(setting_id::tn_, i));
        edit_search = utf8_to_numeric_refs(p->settings.get_indexed(setting_id::tk_, i));
        edit_contact = p->settings.get_indexed(setting_id::tc_, i);
        reply_page = str("adr.htm");
    } else if (!field(form, "DEL_TBOOK").is_empty()) {
        gui.clear_phonebook();
        reply_page = str("adr.htm");
    }
    serve_after_settings(connection, reply_page, first_cseq, filed_before);
}
