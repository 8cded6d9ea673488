#include "lid/core/settings_command.h"

#include "foundation/utils.h"
#include "lid/core/dhcp_client.h"
#include "lid/core/interface_change.h"
#include "lid/core/lpcp.h"

namespace {

// The header block of a complete message, its request line included.
str head_of(const str& message) {
    const int h = utils::find_header_end_daemon(message);
    return h == 0 ? message : message.substr(0, h);
}

}  // namespace

void UpdateParameter(const str& name, const str& value) {
    if (name != "ip_adr" && name != "netmask" && name != "gateway") return;
    if (value == ReadSetting(name)) return;
    str address = ReadSetting(str("ip_adr"));
    str netmask = ReadSetting(str("netmask"));
    str gateway = ReadSetting(str("gateway"));
    if (name == "ip_adr") address = value;
    if (name == "netmask") netmask = value;
    if (name == "gateway") gateway = value;
    change_interface_address(address, netmask, gateway);
}

str setting_status(setting_store result) {
    switch (result) {
        case setting_store::stored:
        case setting_store::ignored: return str("200 Ok");
        case setting_store::too_long: return str("413 Value too long");
        case setting_store::bad_value: return str("400 Value not storable");
        case setting_store::full: return str("507 Settings full");
        case setting_store::not_written: return str("503 Flash not written");
    }
    return str("500 Bad Request");
}

void LPCP::lpcp_setting_command(const str& message) {
    const str subcommand = message.get_field(1, ' ');
    const str name = head_of(message).get_record_content(str("Name"), ':', str::lws);
    if (subcommand == "STORE") {
        const str value = utils::get_body_daemon(message);
        if (name == "current_date" || name == "current_time") {
            UpdateParameter(name, value);
            SendResponse(message, str("200 Ok"));
            return;
        }
        // A value the log cannot hold is refused before it changes anything,
        // the interface included.
        const setting_store check = CheckStoreSetting(name, value, str("RW"));
        if (check != setting_store::stored && check != setting_store::ignored) {
            SendResponse(message, setting_status(check));
            return;
        }
        UpdateParameter(name, value);
        const setting_store result = StoreSetting(name, value, str("RW"), true);
        // DHCP set off: the lease's work ends before a renewal or a search
        // can take the address back from the user. An "off" the flash did
        // not keep ends nothing: the application puts the former value
        // back. DHCP on, kept or not, takes up again the lease's work that a
        // timer may have ended meanwhile; when nothing can be taken up, it
        // acts from the next start, and the answer says so.
        bool acts_now = true;
        if (name == "dhcp" && (result == setting_store::stored || dhcp_in_use())) acts_now = dhcp_setting_stored();
        if (result == setting_store::stored && !acts_now) {
            SendResponse(message, str("202 Takes effect at the next start"));
            return;
        }
        SendResponse(message, setting_status(result));
        return;
    }
    if (subcommand == "DEL") {
        SendResponse(message, setting_status(DeleteStoredSetting(name)));
        return;
    }
    if (subcommand == "RESET") {
        SendResponse(message, str(ResetSettings(true) ? "200 Ok" : "503 Flash not written"));
        return;
    }
    SendResponse(message, str("500 Bad Request"));
}
