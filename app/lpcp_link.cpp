// The phone's side of the LPCP link: cutting messages off the receive
// buffer, answering every request, dispatching it, and the writers of the
// DNS and syslog tunnels.
#include <climits>

#include "app/lpcp_request.h"
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"

namespace {

str header_value(const str& message, const char* name) {
    return utils::get_head(message).get_record_content(str(name), ':', str::lws);
}

bool is_web_tunnel(const str& kind) { return kind == "HTTP" || kind == "HTTPS" || kind == "XMLSOCK"; }

str dns_tunnel_name(int tunnel) { return str("DNSR ") + str(tunnel, 0); }

// The number of a DNS tunnel from its name, "DNSR" and a number; 0 for any
// other name.
int dns_tunnel_number(const str& name) {
    if (name.get_field(0, ' ') != "DNSR" || !name.get_field(2, ' ').is_empty()) return 0;
    // A number past any tunnel's comes out at the cap, and is none.
    const int n = capped_digits_value(name.get_field(1, ' '), INT_MAX);
    return n > 0 && n < INT_MAX ? n : 0;
}

}  // namespace

void phone::send_lpcp(const str& message) {
    if (batching)
        tx_batch += message;
    else
        connection.send_pdu(message);
}

str phone::next_cseq() { return str(cseq++, 0); }

void phone::send_dns(void*, int tunnel, const str& server, const str& packet) {
    lpcp_request("TUNNEL UDP PDU")
        .header("Name", dns_tunnel_name(tunnel))
        .header("Remote", server + str(":53"))
        .body(packet)
        .send();
}

void phone::dns_tunnel(void*, int tunnel, bool open) {
    if (open)
        lpcp_request("TUNNEL UDP SETUP").header("Name", dns_tunnel_name(tunnel)).header("Port", 0).send();
    else
        lpcp_request("TUNNEL UDP CLOSE").header("Name", dns_tunnel_name(tunnel)).send();
}

void phone::send_syslog(void*, const str& server, const str& line) {
    lpcp_request("TUNNEL UDP PDU")
        .header("Name", str("SYSLOG"))
        .header("Remote", server + str(":514"))
        .body(line)
        .send();
}

void phone::receive_lpcp(const str& bytes) {
    rx_buffer += bytes;
    // One system call for everything the read produces, instead of one per
    // answer: the write is most of the cost of a small message.
    batching = 1;
    read_messages();
    batching = 0;
    if (tx_batch.is_empty()) return;
    const str out = tx_batch;
    tx_batch = str();
    if (connection.descriptor() >= 0) connection.send_pdu(out);
}

void phone::read_messages() {
    for (;;) {
        const framed_packet cut = utils::frame_first_packet(rx_buffer, true, max_message);
        if (cut.status == framing_status::incomplete) {
            // LPCP headers are a few lines: a header block that has not ended
            // within max_header bytes never will, and searching it again on
            // every read would stall every phone.
            const bool endless_header =
                rx_buffer.length() > max_header && utils::find_header_end(rx_buffer) == 0;
            if (rx_buffer.length() > max_message || endless_header) {
                debug_log(1, "LPCP: message from %s larger than %d bytes, closing the connection\n",
                          str(connection.remote()).c_str(), max_message);
                connection.close();
                rx_buffer = str();
            }
            return;
        }
        if (cut.status != framing_status::complete) {
            debug_log(1, "LPCP: %s message from %s, closing the connection\n",
                      cut.status == framing_status::malformed ? "malformed" : "oversized",
                      str(connection.remote()).c_str());
            connection.close();
            rx_buffer = str();
            return;
        }
        rx_buffer = rx_buffer.substr(cut.consumed, -1);
        handle_message(cut.packet);
        if (connection.descriptor() < 0) return;
    }
}

void phone::handle_message(const str& message) {
    const str line = message.get_line(0, false);
    const str w0 = line.get_field(0, ' ');
    const str w1 = line.get_field(1, ' ');
    const str w2 = line.get_field(2, ' ');

    if (w0 == "LPCP/1.1") {
        settings_answered(message);
    } else {
        const str cseq_text = header_value(message, "CSeq");
        if (lpcp_header_value_ok(cseq_text)) {
            str reply("LPCP/1.1 200 Ok\r\nCSeq: ");
            reply += cseq_text;
            reply += "\r\n\r\n";
            send_lpcp(reply);
        } else {
            str request(line);
            debug_log(1, "LPCP: CSeq of \"%s\" holds a line break, not answered\n", request.c_str());
        }
    }

    if (w0 == "SETTINGS" && w1 == "PARM") {
        settings.set_from_lpcp(header_value(message, "Name"), header_value(message, "Permission"),
                               utils::get_body(message));
    } else if (w0 == "SETTINGS" && w1 == "END") {
        settings_end();
    }

    agent.on_lpcp(message);

    if (w0 == "KEYS") {
        int redraw;
        if (w1 == "ONHOOK" || w1 == "OFFHOOK")
            redraw = gui.key(w1, 1);
        else
            redraw = gui.key(header_value(message, "Key"), w1 == "DOWN" ? 1 : 0);
        if (redraw) gui.draw();
    } else if (w0 == "ETHERNET") {
        gui.link_state(is_true(w1) ? 1 : 0);
    } else if (w0 == "PCAP") {
        pcap.add(utils::get_body(message));
    } else if (w0 == "TUNNEL" && w1 == "TCP") {
        const str name = header_value(message, "Name");
        const str kind = name.get_field(0, ' ');
        if (is_web_tunnel(kind)) {
            const int n = name.get_field(1, ' ').value();
            const bool https = kind == "HTTPS";
            const bool xml = kind == "XMLSOCK";
            if (w2 == "PDU")
                web.tunnel_data(n, utils::get_body(message), https ? 1 : 0, xml ? 1 : 0);
            else if (w2 == "ACCEPT")
                web.accept(n, header_value(message, "Remote"), xml ? 1 : 0, https ? 1 : 0);
            else if (w2 == "CLOSE")
                web.close(n);
        } else if (name.substr(0, 2) == "WC") {
            const int n = kind.substr(2, -1).value();
            if (w2 == "PDU")
                web_client.receive(utils::get_body(message), n);
            else if (w2 == "CLOSE")
                web_client.close(n);
        }
    } else if (w0 == "TUNNEL" && w1 == "UDP" && w2 == "PDU") {
        const str name = header_value(message, "Name");
        const str body = utils::get_body(message);
        // The sender, as the daemon saw it: address and port.
        const str host = header_value(message, "Host");
        const str address = host.get_field(0, ':');
        const int port = host.get_field(1, ':').value();
        const int dns_tunnel = dns_tunnel_number(name);
        if (dns_tunnel > 0 && !body.is_empty())
            dns.receive(dns_tunnel, body, address, port);
        else if (name == "NTP" && !body.is_empty())
            ntp.receive(body, address, port);
    } else if (w0 == "FILE" && w1 == "FIFO") {
        web_client.flow_control(header_value(message, "Size").value());
    }
}

void phone::settings_answered(const str& answer_message) {
    const settings_answer answer = settings.take_answer(answer_message);
    if (!answer.matched) return;
    // A change made on the keys is told on the display; one made on the web
    // by the page that its form brings.
    if (answer.refused() && !answer.superseded && !answer.request.restoring &&
        answer.request.writer == settings_writer::keys)
        gui.settings_not_saved(answer);
    web.settings_answered(answer);
}

void phone::settings_end() {
    // The C library's generator is seeded once, at the program's start,
    // from the kernel: the hardware address, which every frame of the phone
    // carries, seeds nothing.
    settings.migrate();
    adopt_stored_password();
    settings.enable_notify(true);
    agent.settings_loaded();
    ntp.set_server(settings.get(setting_id::ntp_server));
    if (settings.is_true_setting(setting_id::subscribe_config) && config_subscribe()) return;
    gui.check_for_update();
}
