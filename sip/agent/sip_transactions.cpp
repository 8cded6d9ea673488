// The user agent's memory of its transactions: the pending packets that the
// transport keeps, the matching of received answers to them, their final
// time-out with the local failure answer, and the destinations that failed
// recently.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"
#include "sip/message/param_text.h"

namespace {

// Ids of dirty-host records, shared by every phone of the process.
int next_dirty_host_id = 1;

// The integer value of an ms count that may exceed an int.
int bounded_ms(long long ms) { return ms > 2147483647LL ? 2147483647 : static_cast<int>(ms); }

}  // namespace

pending_packet* sip::find_pending(int id) {
    for (pending_packet& p : pending_packets)
        if (p.id == id) return &p;
    return nullptr;
}

namespace {

// Ids of received-packet records, shared by every phone of the process.
int next_received_id = 1;

str top_branch(const sip_packet& message) {
    return message.via.empty() ? str() : via_param(*message.via.begin(), str("branch"));
}

}  // namespace

int sip::check_received_packet(const sip_packet& message, const str& transport, sip_packet& out) {
    out = sip_packet();
    const bool udp = transport == "udp";
    const bool repeatable_request = udp && message.is_request && message.method != "ACK";
    const bool repeatable_final =
        udp && !message.is_request && message.status >= 200 && message.cseq_method == "INVITE";

    for (const received_packet& stored : received_packets) {
        if (!stored.message.same_transaction(message)) continue;
        if (!repeatable_request && !repeatable_final) return 1;
        const sip_packet& old = stored.message;
        for (pending_packet& p : pending_packets) {
            if (p.sent.call_id != old.call_id || p.sent.via.size() != old.via.size() ||
                top_branch(p.sent) != top_branch(old))
                continue;
            if (repeatable_request && (p.sent.is_request || p.sent.cseq != old.cseq)) continue;
            if (repeatable_final && (!p.sent.is_request || p.sent.cseq_method != "ACK" || p.sent.cseq != old.cseq))
                continue;
            if (p.transport != "udp") return 1;
            const str text = p.last_text;
            const str remote = p.transport + ":" + p.host + ":" + str(p.port, 0);
            send_text(p.id, text, p.transport, p.host, p.port);
            trace_add(text, remote, 0);
            return 1;
        }
        return 1;
    }

    received_packet record;
    record.id = next_received_id++;
    record.message = message;
    received_packet& added = *received_packets.push_back(record);
    added.lifetime_timer.callback(64 * t1(), &sip::remove_received_packet, this, id_pointer(added.id));

    if (message.is_request && message.method == "PRACK") {
        for (pending_packet& p : pending_packets) {
            if (p.sent.is_request || p.sent.call_id != message.call_id) continue;
            if (message.to.tag.is_empty() || message.to.tag == p.sent.to.tag) p.retransmit_timer.clear();
        }
    }
    if (message.is_request && message.method != "ACK") return 0;
    const str method = message.is_request ? str("INVITE") : message.cseq_method;
    for (pending_packet& p : pending_packets) {
        // A response answers a request of ours, an ACK one of our responses.
        if (p.sent.is_request == message.is_request) continue;
        if (p.sent.call_id != message.call_id || p.sent.cseq != message.cseq || p.sent.cseq_method != method)
            continue;
        if (!message.is_request && message.status >= 100) p.answered = 1;
        p.retransmit_timer.clear();
        out = p.given;
        out.route_plan = p.transport + " " + p.host + " " + str(p.port, 0);
    }
    return 0;
}

void sip::remove_received_packet(void* agent, void* id) {
    sip* s = static_cast<sip*>(agent);
    const int wanted = pointer_id(id);
    for (auto it = s->received_packets.begin(); it != s->received_packets.end(); ++it) {
        if (it->id == wanted) {
            s->received_packets.erase(it);
            return;
        }
    }
    debug_log(0, "remove_received_packet: Could not find packet\n");
}

void sip::destination_failed(int id) {
    pending_packet* p = find_pending(id);
    if (!p) return;
    add_dirty_host(p->transport, p->host, p->port);
    if (p->transport == "udp") p->factor = 64;
    retransmit_timer(this, id_pointer(id));
}

void sip::pending_packet_timeout(int id) {
    for (auto it = pending_packets.begin(); it != pending_packets.end(); ++it) {
        pending_packet& p = *it;
        if (p.id != id || !p.sent.is_request) continue;
        if (p.answered) {
            pending_packets.erase(it);
            return;
        }
        sip_packet answer(0, p.sent.from, p.sent.to, p.sent.call_id, p.sent.cseq, p.sent.cseq_method);
        answer.status = p.failure_code;
        answer.reason = p.failure_reason;
        answer.via = p.sent.via;
        pending_packets.erase(it);
        receive(answer, str(), str(), 0);
        return;
    }
}

void sip::pending_packet_remove(int id) {
    for (auto it = pending_packets.begin(); it != pending_packets.end(); ++it) {
        if (it->id == id) {
            pending_packets.erase(it);
            return;
        }
    }
    debug_log(0, "sip::pending_packet_remove: Could not find packet\n");
}

void sip::pending_packet_remove_callback(void* agent, void* id) {
    static_cast<sip*>(agent)->pending_packet_remove(pointer_id(id));
}

void sip::add_dirty_host(const str& transport, const str& host, int port) {
    str t(transport), h(host);
    debug_log(5, "Add dirty host: %s/%s/%d\n", t.c_str(), h.c_str(), port);
    const int ms = bounded_ms(static_cast<long long>(dirty_host_ttl() < 0 ? 0 : dirty_host_ttl()) * 1000);
    for (dirty_host& d : dirty_hosts) {
        if (d.transport == transport && d.host == host && d.port == port) {
            d.mark_timer.callback(ms, &sip::dirty_host_timeout, this, id_pointer(d.id));
            return;
        }
    }
    dirty_host record;
    record.id = next_dirty_host_id++;
    record.transport = transport;
    record.host = host;
    record.port = port;
    dirty_host& d = *dirty_hosts.push_front(record);
    d.mark_timer.callback(ms, &sip::dirty_host_timeout, this, id_pointer(d.id));
}

void sip::remove_dirty_host(const str& transport, const str& host, int port) {
    for (auto it = dirty_hosts.begin(); it != dirty_hosts.end(); ++it) {
        if (it->transport == transport && it->host == host && it->port == port) {
            dirty_hosts.erase(it);
            return;
        }
    }
}

bool sip::is_dirty_host(const str& transport, const str& host, int port) const {
    for (const dirty_host& d : dirty_hosts)
        if (d.transport == transport && d.host == host && d.port == port) return true;
    return false;
}

void sip::dirty_host_timeout(void* agent, void* id) {
    sip* s = static_cast<sip*>(agent);
    const int wanted = pointer_id(id);
    for (auto it = s->dirty_hosts.begin(); it != s->dirty_hosts.end(); ++it) {
        if (it->id == wanted) {
            s->dirty_hosts.erase(it);
            return;
        }
    }
}
