// Provisioning and firmware update: the settings files of the provisioning
// server (one for every phone, then one named after this phone's hardware
// address), settings files the SIP server announces, and the firmware
// description, checked at an interval, whose new image URLs are left in
// settings for the daemon, which fetches and flashes them after a reboot.
#include "app/address_lookup.h"
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "sip/message/url_text.h"
#include "ui/core/gui_object.h"
#include "web/update_list.h"

namespace {

// The hosts asked when the settings name no server: none is built in, so a
// phone that was given no server contacts no one. A build for a maker's
// servers names them here; the paths stay.
const char default_provisioning_host[] = "";
const char default_download_host[] = "";
const char default_file_name[] = "drux710.htm";

// The default URL on a built-in host; empty when there is no such host.
str default_url(const char* host, const char* path) {
    if (!*host) return str();
    return str("http://") + str(host) + str(path);
}

// The values of `update_policy`: rows 645 to 655 of the display texts.
enum class update_policy {
    auto_update,
    update_firm,
    update_boot,
    timeout,
    timeout_firm,
    timeout_boot,
    settings_only,
    no_update_firm,
    no_update_boot,
    ask_for_update,
    never_update,
    other
};

update_policy policy_of(const str& value, int language) {
    for (int id = 645; id <= 655; id++)
        if (value == translate_display(id, language)) return static_cast<update_policy>(id - 645);
    return update_policy::other;
}

update_policy current_policy(const gui_object& gui) {
    return policy_of(gui.get_setting(setting_id::update_policy), gui.language);
}

const str blanks(" \t\r\n");

// Starts a GET of the URL with the handler; an URL of another scheme than
// http or https fetches nothing.
void fetch(gui_object* gui, const str& url, webclient::reply_handler handler) {
    phone* p = current_phone_or_null();
    if (!p) return;
    str host, path;
    const int tls = webclient::split_url(url, host, path);
    if (host.is_empty()) {
        str u(url);
        debug_log(2, "Provisioning: cannot fetch %s\n", u.c_str());
        return;
    }
    p->web_client.get(host, path, str("GET"), str(), str("Accept: */*\r\n"), handler, gui, tls,
                      gui_object::max_provisioning_file);
}

// A value may hold blanks and tabs but no other control character: a line
// end or NUL in a setting would break the records it is written into.
bool value_allowed(const str& name, const str& value) {
    for (int i = 0; i < value.length(); i++) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            str n(name);
            debug_log(1, "Provisioning: value of %s refused: it holds control characters\n", n.c_str());
            return false;
        }
    }
    return true;
}

// True when the body was a successful answer of a size we take.
bool usable_answer(int status, const str& body, const str& path) {
    if (status < 200 || status > 299) {
        str p(path);
        debug_log(2, "Provisioning: %s answered %d\n", p.c_str(), status);
        return false;
    }
    if (body.length() > gui_object::max_provisioning_file) {
        str p(path);
        debug_log(1, "Provisioning: %s is larger than %d bytes, ignored\n", p.c_str(),
                  gui_object::max_provisioning_file);
        return false;
    }
    return true;
}

// The name and value of a "name: value" line (leading colons skipped).
void split_line(const str& line, str& name, str& value) {
    int at = 0;
    while (at < line.length() && line[at] == ':') at++;
    const str rest = line.substr(at, -1);
    const int colon = rest.find(str(":"));
    name = (colon < 0 ? rest : rest.substr(0, colon)).strip_whitespace(blanks);
    value = colon < 0 ? str() : rest.substr(colon + 1, -1).strip_whitespace(blanks);
}

// The URL of the settings servers, completed by a file name when it has no
// path.
str provisioning_url(const gui_object& gui) {
    str url = gui.get_setting(setting_id::setting_server);
    if (url.is_empty()) url = gui.get_setting(setting_id::update_server);
    if (url.is_empty()) return default_url(default_provisioning_host, "/drux710/drux710.htm");
    const int slashes = url.find(str("//"));
    const str after = slashes < 0 ? url : url.substr(slashes + 2, -1);
    if (!after.get_field(1, '/').is_empty()) return url;
    if (url.at(url.length() - 1) != '/') url += str("/");
    const str file = gui.get_setting(setting_id::update_filename);
    url += file.is_empty() ? str(default_file_name) : file;
    if (!(url.substr(0, 4) == "http")) url = str("http://") + url;
    return url;
}

// The update check from its first file on; a start-over for a new server
// runs it again.
void run_update_check(gui_object& gui) {
    if (current_policy(gui) == update_policy::never_update) return;
    str url = provisioning_url(gui);
    if (url.is_empty()) {
        gui.check_firmware();
        return;
    }
    const int mac_at = url.find(str("{mac}"));
    if (mac_at >= 0) {
        gui.update_url = str();
        url = url.substr(0, mac_at) + gui.get_setting(setting_id::mac) + url.substr(mac_at + 5, -1);
    } else {
        gui.update_url = gui.mac_file_url(url);
    }
    fetch(&gui, url, &gui_object::apply_provisioning_file);
}

// A file named a new settings server: the check starts over with it, a
// few times at most, so that servers that name each other are not asked
// in turn for ever. Past the bound the check goes on to the firmware.
bool may_start_over(gui_object& gui) {
    if (gui.provisioning_start_overs < gui_object::max_start_overs) {
        gui.provisioning_start_overs++;
        return true;
    }
    str server = gui.get_setting(setting_id::setting_server);
    debug_log(1, "Provisioning: %d start-overs for a new settings server in one check; %s is not fetched now\n",
              gui_object::max_start_overs, server.c_str());
    gui.update_url = str();
    return false;
}

}  // namespace

void gui_object::check_for_update() {
    provisioning_start_overs = 0;
    run_update_check(*this);
}

str gui_object::mac_file_url(const str& url) const {
    const str mac = get_setting(setting_id::mac);
    int dot = -1;
    for (int i = url.length() - 1; i >= 1; i--)
        if (url[i] == '.') {
            dot = i;
            break;
        }
    if (dot < 1 || mac.is_empty()) return url;
    return url.substr(0, dot) + str("-") + mac + url.substr(dot, -1);
}

void gui_object::apply_provisioning_file(void* context, const str&, const str& path, int status, const str& body) {
    gui_object& gui = *static_cast<gui_object*>(context);
    settings_store* s = current_settings();
    if (!s) return;
    s->enable_notify(false);
    bool start_over = false;
    if (usable_answer(status, body, path)) {
        for (str rest = body; !rest.is_empty();) {
            const str line = rest.cut_line(false).strip_whitespace(blanks);
            if (line.is_empty() || line[0] == '#' || line[0] == ';' || line[0] == '<') continue;
            str name, value;
            split_line(line, name, value);
            if (name.is_empty()) continue;
            str flags("R");
            bool only_default = false;
            const char suffix = name[name.length() - 1];
            if (suffix == '!' || suffix == '#' || suffix == '&') {
                name = name.substr(0, name.length() - 1);
                if (suffix == '!') {
                    flags = str("RW");
                    only_default = true;
                } else if (suffix == '#') {
                    flags = str("-");
                }
            }
            if (!value_allowed(name, value)) continue;
            const int id = s->find(name);
            if (id < settings_store::scalar_count) {
                if (id == setting_id::setting_server && !(value == s->get(id))) start_over = true;
                if (name == "reset_settings") {
                    s->load_defaults(value);
                    continue;
                }
                if (!only_default || s->is_default(id)) s->set_with_flags(id, value, flags);
                continue;
            }
            if (name == "reset_settings") {
                s->load_defaults(value);
                continue;
            }
            str base, index_text;
            settings_store::split_name(name, base, index_text);
            const int array = index_text.is_empty() ? settings_store::indexed_count : s->find_array(base);
            if (array >= settings_store::indexed_count) continue;
            const int index = index_text.value();
            if (!only_default || s->is_indexed_default(array, index)) s->set_indexed_with_flags(array, index, value, flags);
        }
    }
    if (start_over && may_start_over(gui)) {
        run_update_check(gui);
        s->enable_notify(true);
        return;
    }
    if (gui.update_url.is_empty()) {
        s->enable_notify(true);
        gui.check_firmware();
        return;
    }
    const str next = gui.update_url;
    gui.update_url = str();
    fetch(&gui, next, &gui_object::apply_provisioning_file);
    s->enable_notify(true);
}

void gui_object::apply_settings_file(void* context, const str&, const str& path, int status, const str& body) {
    gui_object& gui = *static_cast<gui_object*>(context);
    settings_store* s = current_settings();
    if (!s) return;
    s->enable_notify(false);
    if (usable_answer(status, body, path)) {
        for (str rest = body; !rest.is_empty();) {
            str name, value;
            split_line(rest.cut_line(false), name, value);
            if (name.is_empty() || !value_allowed(name, value)) continue;
            if (name == "url") {
                str display, url, params, scheme, user, host, port, url_params, headers;
                parse_contact(value, display, url, params, 0);
                parse_url(url, scheme, user, host, port, url_params, headers);
                s->set_indexed(setting_id::user_realname, 1, display, true);
                s->set_indexed(setting_id::user_name, 1, user, true);
                s->set_indexed(setting_id::user_host, 1, port.is_empty() ? host : host + str(":") + port, true);
                continue;
            }
            if (name == "zone") name = str("timezone");
            else if (name == "tone") name = str("tone_scheme");
            else if (name == "lang") name = str("language");
            const int id = s->find(name);
            if (id < settings_store::scalar_count) {
                s->set(id, value, true);
                continue;
            }
            str base, index_text;
            settings_store::split_name(name, base, index_text);
            const int array = index_text.is_empty() ? settings_store::indexed_count : s->find_array(base);
            if (array < settings_store::indexed_count) {
                s->set_indexed(array, index_text.value(), value, true);
                continue;
            }
            debug_log(3, "Cannot store setting with name %s\n", name.c_str());
        }
    }
    s->enable_notify(true);
    gui.check_firmware();
}

void gui_object::check_firmware() {
    str url = get_setting(setting_id::firmware_status);
    if (url.is_empty()) url = default_url(default_download_host, "/download/drux710-firmware.htm");
    if (!url.is_empty()) fetch(this, url, &gui_object::parse_firmware_description);
    // The list of available updates is read beside the description when a
    // server offers one.
    if (!get_setting(setting_id::updates_url).is_empty()) update_check();
    // The longest interval whose milliseconds fit an int (about 24 days).
    constexpr int longest = 35791;
    const int minutes = capped_digits_value(get_setting(setting_id::firmware_interval), longest);
    firmware_timer.call<gui_object, &gui_object::check_firmware>(minutes > 0 ? minutes * 60000 : 86400000, this);
}

void gui_object::parse_firmware_description(void* context, const str&, const str& path, int status,
                                            const str& body) {
    gui_object& gui = *static_cast<gui_object*>(context);
    if (!usable_answer(status, body, path)) return;
    const update_policy policy = current_policy(gui);
    if (policy == update_policy::never_update || policy == update_policy::settings_only) return;
    const str fw = body.get_record_content(str("firmware"), ':', blanks);
    const str bl = body.get_record_content(str("bootloader"), ':', blanks);
    bool start = false;
    if (!fw.compare_sensitiv(gui.get_setting(setting_id::firmware))) {
        if (policy == update_policy::no_update_firm) return;
        gui.firmware_url = fw;
        if (policy == update_policy::auto_update) start = true;
    }
    if (!bl.compare_sensitiv(gui.get_setting(setting_id::bootloader))) {
        if (policy == update_policy::no_update_boot) return;
        gui.bootloader_url = bl;
        if (policy == update_policy::auto_update) start = true;
    }
    if (start) gui.start_update();
}

void gui_object::start_update_callback(void* context, void*) {
    gui_object& gui = *static_cast<gui_object*>(context);
    // A lookup that answers after the update failed or was stored asks
    // nothing more.
    if (gui.update_resolving) gui.continue_update();
}

void gui_object::start_update() {
    update_resolving = true;
    continue_update();
}

// Stores an update only once it is whole: the address of every part's
// server is known before the first setting is written. The settings the
// daemon reads at its start (`update_host_b`, `bootloader`, `update_host_f`,
// `firmware`) name the images as installed for the firmware checks that
// follow; a part stored while another part's lookup still waits, and left
// there when that lookup then fails and no restart follows, would be taken
// as installed without ever having been fetched. Each part's address is
// kept as its answer comes, so each name is asked once per update, whatever
// the TTL of the answers and however far apart they come.
void gui_object::continue_update() {
    phone* p = current_phone_or_null();
    settings_store* s = current_settings();
    if (!p || !s) return;
    struct part {
        const str& url;
        update_server& server;
        int host_setting;
        int url_setting;
    };
    part parts[] = {{bootloader_url, bootloader_server, setting_id::update_host_b, setting_id::bootloader},
                    {firmware_url, firmware_server, setting_id::update_host_f, setting_id::firmware}};
    bool waiting = false;
    bool unresolved = false;
    for (part& it : parts) {
        if (it.url.is_empty() || !s->get(it.host_setting).is_empty()) {
            it.server = update_server();
            continue;
        }
        if (it.server.url.compare_sensitiv(it.url) && !it.server.host_port.is_empty()) continue;
        it.server = update_server();
        str host_port, path;
        webclient::split_url(it.url, host_port, path);
        if (host_port.is_empty()) {
            str u(it.url);
            debug_log(1, "Update: %s is no http or https URL\n", u.c_str());
            continue;
        }
        str host, port;
        split_host_port(host_port, host, port);
        if (!utils::is_dotted_quad(host)) {
            str address;
            const address_lookup found = lookup_address(p->dns, str("SW Update"), host,
                                                        &gui_object::start_update_callback, this, address);
            if (found == address_lookup::waiting) {
                waiting = true;
                continue;
            }
            if (found == address_lookup::none) {
                debug_log(1, "Update: host %s could not be resolved, the update waits for the next check\n",
                          host.c_str());
                unresolved = true;
                break;
            }
            host_port = address + str(":") + port;
        }
        it.server.url = it.url;
        it.server.host_port = host_port;
    }
    // Nothing is stored: no part is taken as installed, and the next
    // firmware check (or the menu) starts the whole update again, with new
    // lookups.
    if (unresolved) {
        bootloader_server = update_server();
        firmware_server = update_server();
        update_resolving = false;
        return;
    }
    if (waiting) return;
    update_resolving = false;
    bool stored = false;
    for (part& it : parts) {
        if (it.server.host_port.is_empty()) continue;
        s->set(it.host_setting, it.server.host_port, true);
        s->set(it.url_setting, it.url, true);
        it.server = update_server();
        stored = true;
    }
    if (stored) p->agent.command(str("REBOOT"), str("5000"), str(), str(), str(), str(), str());
}
