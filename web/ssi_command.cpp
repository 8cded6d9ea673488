// The command interpreter of the page templates: skip conditions, form
// fields and values. The list and status commands live in ssi_lists.cpp.
#include "web/ssi_command.h"

#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/file_access.h"
#include "foundation/network_settings.h"
#include "web/form_text.h"
#include "web/page_template.h"
#include "web/ssi_lists.h"
#include "web/web_path.h"
#include "web/webserver.h"

str page_title;

namespace {

// The test of a skip condition word.
bool condition_holds(const str& word) {
    static const char* const always[] = {"LDAP", "PPPOE", "H323TRACE", "H323", "SIP_SILENT", "WITHOUT_JAPANESE",
                                         "IS_INCA", "NOT_DRUX740", "SMALL_DISPLAY", "NOT_KELVOR", "WITHOUT_FLASH",
                                         "NOT_DRUX880"};
    for (const char* w : always)
        if (word == w) return true;
    if (word == "H323TRACEONLY") return setting_by_name(str("phone_type")) == "drux720-H323";
    if (word == "ADMIN") return !is_true(setting_by_name(str("admin_mode")));
    if (word == "ADMIN_PW") return is_true(setting_by_name(str("admin_mode")));
    return false;
}

// The position of the first of the setting names (fields from 1 on, up to
// the first empty one) whose value is empty; 0 when there is none.
int first_empty_setting(const str& text) {
    for (int i = 1;; i++) {
        const str name = text.get_field(i, ' ');
        if (name.is_empty()) return 0;
        if (setting_by_name(name).is_empty()) return i;
    }
}

struct command_call {
    webserver& server;
    const str& text;
    int& skip;
    str field(int n) const { return text.get_field(n, ' '); }
    // A label of the web text table as the page shows it.
    str label(int n) const { return form_decode(server.translate(field(n))); }
};

str input_field(const command_call& c) {
    const str word = c.field(0);
    const bool password = word == "inpass";
    const str name = c.field(2);
    str css = c.field(3);
    if (css.is_empty()) css = str("inputbig");
    str value = setting_by_name(name);
    // The VLAN's id and priority show what the daemon reads from vlan while
    // it names a VLAN, so that a form saved as shown stores the same vlan.
    if (name == "vlan_id" || name == "vlan_qos") {
        int id = 0, priority = 0;
        if (vlan_setting_read(setting_by_name(str("vlan")), id, priority))
            value = str(name == "vlan_id" ? id : priority, 0);
    }
    // A stored password never reaches the page: a placeholder stands for it.
    if (password && !value.is_empty()) value = str(password_placeholder);
    str out = word == "input_no_trans" ? form_decode(c.field(1)) : c.label(1);
    out += "</TD><TD><input type=\"";
    out += password ? "password" : "text";
    out += "\" id=\"";
    out += name;
    out += "\" value=\"";
    out += html_attribute(value);
    out += "\" name=\"";
    out += name;
    out += "\" class=\"";
    out += css;
    out += "\">\n";
    return out;
}

// A note beside a setting's field when the phone uses another value than
// the one set: T1 (sip_retry_t1) is taken as 500 ms when not positive and
// as T2 (4000 ms) at most. Nothing when they agree, nor for other settings.
str in_use(const command_call& c) {
    const phone* p = current_phone_or_null();
    const str name = c.field(1);
    if (!p || name != "sip_retry_t1") return str();
    const str used(p->agent.t1(), 0);
    if (setting_by_name(name).strip_whitespace(str(" \t")) == used) return str();
    return str(" <span class=\"in-use\">(") + used + str(" in use)</span>");
}

str qvalue(const command_call& c) {
    const str current = setting_by_name(c.field(1));
    str out;
    for (int tenths = 10; tenths >= 0; tenths--) {
        const str text = str(tenths / 10, 0) + str(".") + str(tenths % 10, 0);
        out += "<option value=\"";
        out += text;
        out += "\"";
        if (current == text) out += " selected";
        out += ">";
        out += text;
        out += "</option>\n";
    }
    return out;
}

// Whether a radio's setting reads as on. The settings the daemon acts on
// are read as it reads them, so that the page shows what the phone does:
// dhcp is on unless it says no, and vlan is on when it names a VLAN.
bool radio_on(const str& name) {
    const str value = setting_by_name(name);
    if (name == "dhcp") return dhcp_setting_on(value);
    if (name == "vlan") {
        int id = 0, priority = 0;
        return vlan_setting_read(value, id, priority);
    }
    return is_true(value);
}

str radio(const command_call& c) {
    const str name = c.field(2);
    const bool on = radio_on(name);
    const char* disabled = setting_is_locked(name) ? "disabled " : "";
    str out("<td class=\"normalText\">");
    out += c.label(1);
    out += "</td><td class=\"normalText\"><input class=\"radio\" type=\"radio\" hidefocus ";
    out += disabled;
    out += "name=\"";
    out += name;
    out += "\" value=\"on\"";
    if (on) out += " checked";
    out += ">";
    out += c.label(3);
    out += "\n<input class=\"radio\" type=\"radio\" hidefocus ";
    out += disabled;
    out += "name=\"";
    out += name;
    out += "\" value=\"off\"";
    if (!on) out += " checked";
    out += ">";
    out += c.label(4);
    out += "\n</td>";
    return out;
}

str function_key(const command_call& c) {
    settings_store* settings = current_settings();
    const str name = c.field(1);
    int array = -1, index = 0;
    // Only an element of the function keys makes a key's fields.
    if (!settings || !find_existing_element(*settings, name, array, index) || array != setting_id::fkey) return str();
    const str n(index, 0);
    const str value = settings->get_indexed(setting_id::fkey, index);
    const str type = value.get_field(0, ' ');
    const str argument = value.get_rest(1, ' ');
    const bool locked = setting_is_locked(name);
    str out("<select ");
    if (locked) out += "disabled ";
    out += "name=\"f_op";
    out += n;
    out += "\" size=\"1\" class=\"select4\">\n";
    for (int i = 3;; i += 2) {
        const str word = c.field(i);
        const str label = c.label(i + 1);
        if (word.is_empty() || label.is_empty()) break;
        if (word == "dtmf") continue;
        out += select_option(word, label, type);
    }
    out += "</select> ";
    out += c.label(2);
    out += " <input type=\"text\" id=\"f_arg";
    out += n;
    out += "\"";
    if (locked) out += " disabled ";
    out += "name=\"f_arg";
    out += n;
    out += "\" size=\"10\" value=\"";
    out += html_attribute(argument);
    out += "\" class=\"inputbig\">\n";
    return out;
}

str codec(const command_call& c) {
    settings_store* settings = current_settings();
    const str name = c.field(1);
    int array = -1, index = 0;
    if (!settings || !find_existing_element(*settings, name, array, index)) return str();
    str out("<select size=\"1\" ");
    if (!settings->is_indexed_writable(array, index)) out += "disabled ";
    out += "name=\"";
    out += name;
    out += "\" class=\"select3\">\r\n";
    static const struct {
        int number;
        const char* label;
    } codecs[] = {{0, "G.711u"}, {8, "G.711a"}, {3, "GSM FR"}, {9, "G.722"}, {4, "G.723.1"}, {18, "G.729A"}};
    for (const auto& k : codecs) out += select_option_number(k.number, str(k.label), array, index);
    out += "</select>";
    return out;
}

str edit_field(const command_call& c) {
    const str which = c.field(1);
    // The name and the reading are character references already.
    if (which == "name") return c.server.edit_name;
    if (which == "number") return html_attribute(c.server.edit_number);
    if (which == "search") return c.server.edit_search;
    return str("unknown");
}

str selected(const command_call& c) {
    const str name = c.field(1);
    const str value = c.field(2);
    bool on;
    if (name.substr(0, 4) == "f_op")
        on = form_value(name) == value;
    else if (name == "tbook_contact")
        on = c.server.edit_contact == value;
    else
        on = setting_by_name(name) == value;
    return on ? str(" selected") : str();
}

str checked(const command_call& c) {
    return is_true(c.field(2)) == is_true(setting_by_name(c.field(1))) ? str(" checked") : str();
}

str cvalue(const command_call& c) { return setting_by_name(c.field(1)) == c.field(2) ? str(" checked") : str(); }

str disabled(const command_call& c) { return setting_is_locked(c.field(1)) ? str(" disabled ") : str(); }

str variable(const command_call& c) { return html_attribute(form_value(c.field(1))); }

str title(const command_call& c) {
    page_title = c.label(1);
    return str();
}

str readtitle(const command_call&) { return page_title; }

// What the last upload did, as text.
str upload_message(const command_call& c) { return html_attribute(c.server.upload_message); }

// What the changes of the form just sent came to; nothing on other pages.
str settings_message(const command_call& c) {
    if (c.server.settings_message.is_empty()) return str();
    return str("<p class=\"message\" id=\"settings-result\">") + html_attribute(c.server.settings_message) +
           str("</p>");
}

str include_file(const command_call& c) {
    str page;
    if (!web_decode_path(c.field(1), page) || !web_path_inside_root(html_root, html_root + page)) {
        debug_log(3, "webserver: included file refused\n");
        return str();
    }
    const str content = read_file(html_root + page);
    return content.is_empty() ? str() : expand_template(c.server, content, c.skip);
}

str model(const command_call& c) {
    const str word = c.field(0);
    if (word == "drux_type") return str("drux 710");
    if (word == "drux_type_short") return str("drux710");
    if (word == "drux_type_long") return str("drux710-SIP");
    return str("drux710-SIP 3.56y");
}

// The registration state of identity line N (1 to 7) in English. A text
// that the registrar sent is shown as text, never as markup. An identity
// without an account or a registrar never registers: the refusal that the
// SIP stack reports for it after a while is no failure to show in red.
str registration_state(const command_call& c, const str& word) {
    phone* p = current_phone_or_null();
    const str digits = word.substr(14, -1);
    if (!p || !digits.is_number()) return str();
    const int line = digits.value();
    if (line < 1 || line > gui_object::line_count) return str();
    if (p->gui.get_indexed_setting(setting_id::user_name, line).is_empty() ||
        p->gui.get_indexed_setting(setting_id::user_host, line).get_field(0, ':').is_empty())
        return c.server.translate(str("page_reg_not_configured"));
    const gui_line& l = p->gui.lines[line - 1];
    if (!l.registrar_text.is_empty()) return html_attribute(l.registrar_text);
    return red_markup(p->gui, line - 1, 0);
}

using command_handler = str (*)(const command_call&);

const struct {
    const char* word;
    command_handler handler;
} commands[] = {
    {"input", input_field},   {"input_no_trans", input_field}, {"inpass", input_field},
    {"in_use", in_use},
    {"qvalue", qvalue},       {"radio", radio},                {"fkey", function_key},
    {"edit", edit_field},     {"editu", edit_field},           {"file", include_file},
    {"drux_type", model},     {"drux_type_short", model},      {"drux_type_long", model},
    {"drux_type_version", model}, {"selected", selected},      {"checked", checked},
    {"cvalue", cvalue},       {"disabled", disabled},          {"codec", codec},
    {"variable", variable},   {"title", title},                {"readtitle", readtitle},
    {"upload_message", upload_message}, {"settings_message", settings_message},
};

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
    const command_call call{server, text, skip};
    for (const auto& c : commands)
        if (word == c.word) return c.handler(call);
    if (word.substr(0, 14) == "reg_state_line") return registration_state(call, word);
    str listed;
    if (ssi_list_command(server, word, text, listed)) return listed;
    debug_log(6, "webserver: template command %s not known\n", str(word).c_str());
    return str("(unknown ssi command)");
}
