// Which of the two configured DNS servers the resolver asks, and what a
// change of them does: the cache is emptied, and queries and walks that
// depend on a server no longer set start again at the new ones.
#include "app/dns_resolver.h"

#include "app/phone.h"
#include "foundation/debug_log.h"

namespace {

str servers_of(const settings_store& settings) {
    return settings.get(setting_id::dns_server1) + str::crlf + settings.get(setting_id::dns_server2);
}

// The query went to a server that is no longer set. One that went only to
// servers still set waits on for them, and one that went nowhere yet goes
// where the settings say with its next retry.
bool went_to_a_server_gone(const dns_query& q, const settings_store& settings) {
    for (const str& s : q.servers)
        if (s != settings.get(setting_id::dns_server1) && s != settings.get(setting_id::dns_server2)) return true;
    return false;
}

}  // namespace

void dns_resolver::start() {
    phone* p = current_phone_or_null();
    if (!p) return;
    servers_seen = servers_of(p->settings);
    p->settings.add_observer(setting_id::dns_server1, &dns_resolver::on_setting, this, nullptr);
    p->settings.add_observer(setting_id::dns_server2, &dns_resolver::on_setting, this, nullptr);
}

void dns_resolver::on_setting(int, const str&, void* context, void*) {
    static_cast<dns_resolver*>(context)->servers_changed();
}

void dns_resolver::servers_changed() {
    const settings_store* settings = current_settings();
    if (!settings) return;
    const str now = servers_of(*settings);
    // The daemon sends every setting again at its start, unchanged.
    if (now.compare_sensitiv(servers_seen)) return;
    const bool first_changed = !now.get_line(0, false).compare_sensitiv(servers_seen.get_line(0, false));
    servers_seen = now;
    const bool has_first = !settings->get(setting_id::dns_server1).is_empty();
    const bool has_second = !settings->get(setting_id::dns_server2).is_empty();
    if (first_changed && has_first)
        server_number = 0;
    else if (server_number == 0 && !has_first && has_second)
        server_number = 1;
    else if (server_number == 1 && !has_second && has_first)
        server_number = 0;

    // The cache and the walks are changed before the first log line, which
    // may bring a lookup: it finds them as the new servers leave them. The
    // queries are found again by their ids after each call out.
    const int dropped = cache.size();
    cache.clear();
    for (dns_walk& w : walks) {
        if (w.done) continue;
        w.at = w.first;
        w.hops = 0;
        w.asked.clear();
        // Its questions count from here: those asked of the old servers
        // would otherwise cut the walk short of a chain within the bound.
        w.questions = 0;
    }
    generic_list<int> sent;
    for (const dns_query& q : queries)
        if (!q.packet.is_empty() && went_to_a_server_gone(q, *settings)) sent.push_back(q.id);
    debug_log(2, "DNS: the servers changed, %d cached entries dropped, %d queries sent again\n", dropped, sent.size());
    generic_list<int> renewed;
    for (const int id : sent) {
        const int now_id = renew_query(id);
        if (now_id >= 0) renewed.push_back(now_id);
    }
    release_tunnels();
    for (const int id : renewed) transmit(id);
}

str dns_resolver::server() const {
    const settings_store* settings = current_settings();
    if (!settings) return str();
    return settings->get(server_number == 1 ? setting_id::dns_server2 : setting_id::dns_server1);
}

void dns_resolver::next_server() {
    const settings_store* settings = current_settings();
    const bool has_first = settings && !settings->get(setting_id::dns_server1).is_empty();
    const bool has_second = settings && !settings->get(setting_id::dns_server2).is_empty();
    if (server_number == 1 && has_first) {
        server_number = 0;
    } else if (server_number == 0 && has_second) {
        server_number = 1;
    } else {
        debug_log(4, "No more DNS servers available\n");
    }
}

void dns_resolver::take_change_of_servers() {
    // Servers changed while their observers were held off (the daemon's
    // settings load, a provisioning file) are taken as a change here, before
    // anything is asked of them: what the old servers said is dropped, and
    // the observers find nothing left to change once they are let go.
    // Before any server said anything (the first load) there is nothing to
    // drop, and a walk under way is not started again.
    const settings_store* settings = current_settings();
    if (!settings) return;
    const str now = servers_of(*settings);
    if (now.compare_sensitiv(servers_seen)) return;
    if (heard_from_servers())
        servers_changed();
    else
        servers_seen = now;
}

bool dns_resolver::heard_from_servers() const {
    if (!cache.empty()) return true;
    for (const dns_query& q : queries)
        if (!q.servers.empty()) return true;
    return false;
}
