// The entry of received messages. This is the least form that the transport
// needs: repetitions are filtered, responses are matched to the pending
// request they answer, and every new message is kept in a short log for
// the handling still to come.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

void sip::receive(const sip_packet& message, const str& transport, const str& host, int port) {
    if (!host.is_empty()) remove_dirty_host(transport, host, port);
    sip_packet request;
    if (check_received_packet(message, transport, request)) return;
    str call(message.call_id);
    debug_log(7, "sip::receive: %d %s\n", message.status, call.c_str());
    received_message record;
    record.message = message;
    record.transport = transport;
    record.host = host;
    record.port = port;
    received_log.push_back(record);
    while (received_log.size() > max_received) received_log.pop_front();
}
