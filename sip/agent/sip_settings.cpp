// Settings of the SIP stack that the transport and the transactions read at
// each use, from the settings of the current phone.
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "sip/agent/sip.h"

namespace {

int setting_value(int id) {
    const settings_store* settings = current_settings();
    return settings ? settings->get(id).value() : 0;
}

}  // namespace

int sip::t1() const {
    const int value = setting_value(setting_id::sip_retry_t1);
    return value < 1 ? 500 : value;
}

int sip::max_forwards() const {
    const int value = setting_value(setting_id::max_forwards);
    return value <= 0 ? 70 : value;
}

int sip::dirty_host_ttl() const { return setting_value(setting_id::dirty_host_ttl); }
