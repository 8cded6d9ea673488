#include "web/ssi_command.h"

#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/file_access.h"
#include "web/html_encode.h"
#include "web/page_template.h"
#include "web/web_path.h"
#include "web/webserver.h"

namespace {

str setting_value(const str& name) {
    settings_store* settings = current_settings();
    if (!settings) return str();
    const int id = settings->find(name);
    return id < 0 ? str() : settings->get(id);
}

// The test of a skip condition word.
bool condition_holds(const str& word) {
    static const char* const always[] = {"LDAP", "PPPOE", "H323TRACE", "H323", "SIP_SILENT", "WITHOUT_JAPANESE",
                                         "IS_INCA", "NOT_DRUX740", "SMALL_DISPLAY", "NOT_KELVOR", "WITHOUT_FLASH",
                                         "NOT_DRUX880"};
    for (const char* w : always)
        if (word == w) return true;
    if (word == "H323TRACEONLY") return setting_value(str("phone_type")) == "drux720-H323";
    if (word == "ADMIN") return !is_true(setting_value(str("admin_mode")));
    if (word == "ADMIN_PW") return is_true(setting_value(str("admin_mode")));
    return false;
}

// The position of the first of the setting names (fields from 1 on, up to
// the first empty one) whose value is empty; 0 when there is none.
int first_empty_setting(const str& text) {
    for (int i = 1;; i++) {
        const str name = text.get_field(i, ' ');
        if (name.is_empty()) return 0;
        if (setting_value(name).is_empty()) return i;
    }
}

str quote_escaped(const str& text) {
    str out;
    for (int i = 0; i < text.length(); i++) {
        if (text[i] == '"')
            out += "&quot;";
        else
            out += text[i];
    }
    return out;
}

}  // namespace

str ssi_command(webserver& server, const str& text, int& skip) {
    const str word = text.get_field(0, ' ');
    if (word == "skipon" || word == "skipoff") {
        if (!condition_holds(text.get_field(1, ' '))) return str();
        if (word == "skipon")
            skip++;
        else if (--skip < 0)
            skip = 0;
        return str();
    }
    if (word == "skiponv" || word == "skipoffv") {
        if (first_empty_setting(text)) skip += word == "skiponv" ? 1 : -1;
        return str();
    }
    if (skip) return str();
    if (word == "variable") return quote_escaped(html_encode(setting_value(text.get_field(1, ' '))));
    if (word == "file") {
        str page;
        if (!web_decode_path(text.get_field(1, ' '), page) || !web_path_inside_root(html_root, html_root + page)) {
            debug_log(3, "webserver: included file refused\n");
            return str();
        }
        const str content = read_file(html_root + page);
        return content.is_empty() ? str() : expand_template(server, content, skip);
    }
    debug_log(6, "webserver: template command %s not known\n", str(word).c_str());
    return str();
}
