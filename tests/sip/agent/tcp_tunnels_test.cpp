// SIP over the daemon's TCP tunnels: opening a tunnel with its first
// message, the queue and its flush with Contact and Via on the tunnel's
// local port, the failures of a tunnel, connections accepted from peers
// with their stream framing, the idle close and the bounds; a line whose
// binding names a connection that closes registers again.
#include <map>

#include "tunnel_fixture.h"

using namespace agent_test;

using TcpTunnels = agent_test::tunnel_fixture;

TEST_F(TcpTunnels, MessagesWaitForTheTunnelAndLeaveTogetherOnItsPort) {
    send_tcp("OPTIONS", "t1@x");
    send_tcp("INFO", "t2@x");
    const auto setups = written("TUNNEL TCP RSETUP");
    ASSERT_EQ(setups.size(), 2u) << "the SIP listener and one tunnel";
    const lpcp_message& setup = setups[1];
    EXPECT_EQ(setup.header("Remote"), "192.0.2.20:5060");
    EXPECT_EQ(setup.header("Name").substr(0, 4), "SIP-");
    EXPECT_EQ(setup.header("Content-Length"), "0");
    EXPECT_TRUE(written("TUNNEL TCP PDU").empty());

    reply(std::stoi(setup.header("CSeq")), "200 Ok", "40123");
    const auto pdus = written("TUNNEL TCP PDU");
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].header("Name"), setup.header("Name"));
    const std::string& body = pdus[0].body;
    const size_t second = body.find("INFO sip:");
    ASSERT_NE(second, std::string::npos) << body;
    EXPECT_EQ(body.rfind("OPTIONS sip:", 0), 0u) << "in their order";
    EXPECT_NE(sip_header(body, "Via").find("SIP/2.0/TCP 10.0.0.2:40123;branch=z9hG4bK-"), std::string::npos) << body;
    EXPECT_EQ(sip_header(body, "Contact"), "<sip:10.0.0.2:40123;transport=tcp>");

    // Later messages use the tunnel at once, as printed.
    send_tcp("INVITE", "t3@x");
    const auto later = written("TUNNEL TCP PDU");
    ASSERT_EQ(later.size(), 2u);
    EXPECT_NE(sip_header(later[1].body, "Contact").find(":5060;transport=tcp"), std::string::npos) << later[1].body;
}

TEST_F(TcpTunnels, ARefusedTunnelFailsItsPacketAndGoes) {
    for (const char* how : {"refused set-up", "refused connection"}) {
        advance(0);  // the failed destination is usable again
        send_tcp("OPTIONS", std::string("f-") + how);
        const auto setups = written("TUNNEL TCP RSETUP");
        ASSERT_FALSE(setups.empty());
        const lpcp_message& setup = setups.back();
        const int dirty = test_support::log_lines_with("Add dirty host: tcp/192.0.2.20/5060");
        if (std::string(how) == "refused set-up") {
            reply(std::stoi(setup.header("CSeq")), "500 Already Setup", "");
        } else {
            reply(std::stoi(setup.header("CSeq")), "200 Ok", "40124");
            tcp("CONN_REFUSED", setup.header("Name"), "", "192.0.2.20:5060");
        }
        EXPECT_EQ(test_support::log_lines_with("Add dirty host: tcp/192.0.2.20/5060"), dirty + 1) << how;
        int records = 0;
        for (const sip_tcp_connection& c : agent().tcp_connections) records += c.is_tcp ? 1 : 0;
        EXPECT_EQ(records, 0) << how;
        ASSERT_FALSE(received().empty());
        EXPECT_EQ(received().last()->message.status, 598) << how << ": the local failure answer";
    }
}

TEST_F(TcpTunnels, AMessageForTlsNeverTakesAPlainTunnel) {
    send_tcp("OPTIONS", "p@x");
    const auto setups = written("TUNNEL TCP RSETUP");
    reply(std::stoi(setups.back().header("CSeq")), "200 Ok", "40125");
    const size_t pdus = written("TUNNEL TCP PDU").size();
    send_tcp("OPTIONS", "s@x", "tls 192.0.2.20 5060");
    EXPECT_EQ(written("TUNNEL TCP PDU").size(), pdus);
    const auto tls_setups = written("TUNNEL TCP RSETUP");
    ASSERT_EQ(tls_setups.size(), setups.size() + 1) << "a tunnel of its own";
    EXPECT_NE(tls_setups.back().header("Name"), setups.back().header("Name"));
}

TEST_F(TcpTunnels, APeersConnectionCarriesSplitAndJoinedMessagesAndItsAnswers) {
    tcp("ACCEPT", "SIP 3", "", "192.0.2.30:40000");
    ASSERT_EQ(agent().tcp_connections.size(), 1);
    EXPECT_EQ(to_std(agent().tcp_connections.begin()->local_port), "5060");
    const std::string first = peer_request("OPTIONS", "a@x", 1);
    std::string tcp_first = first;
    tcp_first.replace(tcp_first.find("SIP/2.0/UDP 192.0.2.8:5060"), 26, "SIP/2.0/TCP 192.0.2.30:40000");
    std::string tcp_second = tcp_first;
    tcp_second.replace(tcp_second.find("a@x"), 3, "b@x");
    tcp_second.replace(tcp_second.find("z9hG4bK-p1"), 10, "z9hG4bK-p2");
    // Half a message, then its rest with a keep-alive and a second one.
    tcp("PDU", "SIP 3", tcp_first.substr(0, 40));
    EXPECT_TRUE(written("TUNNEL TCP PDU").empty());
    tcp("PDU", "SIP 3", tcp_first.substr(40) + "\r\n\r\n" + tcp_second);
    const auto answers = written("TUNNEL TCP PDU");
    ASSERT_EQ(answers.size(), 2u) << "each answered on the peer's connection";
    for (const auto& a : answers) EXPECT_EQ(a.header("Name"), "SIP 3");
    EXPECT_NE(answers[0].body.find("Call-ID: a@x"), std::string::npos);
    EXPECT_NE(answers[1].body.find("Call-ID: b@x"), std::string::npos);
    EXPECT_EQ(answers[0].body.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
}

TEST_F(TcpTunnels, AnIdleTunnelClosesAfterItsTime) {
    tcp("ACCEPT", "SIP 4", "", "192.0.2.31:40001");
    advance(59000);
    tcp("PDU", "SIP 4", "\r\n\r\n");  // traffic keeps it open
    advance(59000);
    EXPECT_TRUE(written("TUNNEL TCP CLOSE").empty());
    advance(1000);
    const auto closes = written("TUNNEL TCP CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].header("Name"), "SIP 4");
    EXPECT_TRUE(agent().tcp_connections.empty());
}

TEST_F(TcpTunnels, AStreamBeyondTheBoundClosesItsTunnel) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"SIP 5", "OPTIONS sip:a@b SIP/2.0\r\nX: " + std::string(70000, 'x')},
        {"SIP 6", "OPTIONS sip:a@b SIP/2.0\r\nContent-Length: 900000\r\n\r\n"},
    };
    for (const auto& c : cases) {
        tcp("ACCEPT", c.name, "", "192.0.2.32:40002");
        tcp("PDU", c.name, c.bytes);
        const auto closes = written("TUNNEL TCP CLOSE");
        ASSERT_FALSE(closes.empty()) << c.name;
        EXPECT_EQ(closes.back().header("Name"), c.name);
        EXPECT_TRUE(agent().tcp_connections.empty()) << c.name;
    }
}

// Peers' connections have a bound of their own: one beyond it is closed at
// once, and the phone's own tunnel (opened first, so the oldest record) stays.
TEST_F(TcpTunnels, PeersConnectionsAreBoundedAndNeverEvictThePhonesOwn) {
    send_tcp("OPTIONS", "own@x");
    const auto setups = written("TUNNEL TCP RSETUP");
    ASSERT_EQ(setups.size(), 2u);
    const std::string own = setups[1].header("Name");
    for (int i = 0; i < sip_agent::max_accepted_records + 3; i++)
        tcp("ACCEPT", "SIP " + std::to_string(100 + i), "", "192.0.2.33:" + std::to_string(41000 + i));
    EXPECT_EQ(agent().tcp_connections.size(), sip_agent::max_accepted_records + 1);
    EXPECT_EQ(to_std(agent().tcp_connections.last()->name), own);
    const auto closes = written("TUNNEL TCP CLOSE");
    ASSERT_EQ(closes.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(closes[i].header("Name"), "SIP " + std::to_string(100 + sip_agent::max_accepted_records + i));

    // A peer's connection that ends makes room for the next one.
    tcp("CLOSE", "SIP 100", "", "");
    tcp("ACCEPT", "SIP 99", "", "192.0.2.33:40999");
    EXPECT_EQ(written("TUNNEL TCP CLOSE").size(), 3u);
    EXPECT_EQ(to_std(agent().tcp_connections.begin()->name), "SIP 99");
}

// Bytes of a message that never ends do not keep a peer's connection open.
TEST_F(TcpTunnels, ATricklingPeerIsClosedAfterTheIdleTime) {
    tcp("ACCEPT", "SIP 8", "", "192.0.2.35:40004");
    for (int second = 0; second < 59; second++) {
        tcp("PDU", "SIP 8", "O");
        advance(1000);
    }
    EXPECT_TRUE(written("TUNNEL TCP CLOSE").empty());
    advance(1000);
    const auto closes = written("TUNNEL TCP CLOSE");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].header("Name"), "SIP 8");
}

TEST_F(TcpTunnels, ARegistrationsLifetimeHoldsTheTunnelWhateverTheTraffic) {
    tcp("ACCEPT", "SIP 7", "", "192.0.2.34:40003");
    current_phone = phones.begin();
    sip_agent::set_tcp_lifetime(&agent(), str("tcp"), str("192.0.2.34"), 40003, 3660, 0);
    sip_agent::set_tcp_lifetime(&agent(), str("tls"), str("192.0.2.34"), 40003, 10, 0);  // matches no record
    advance(61000);
    EXPECT_TRUE(written("TUNNEL TCP CLOSE").empty());
    tcp("PDU", "SIP 7", "\r\n\r\n");
    advance(3660000 - 61000 - 1);
    EXPECT_TRUE(written("TUNNEL TCP CLOSE").empty()) << "traffic does not move the lifetime";
    advance(1);
    EXPECT_EQ(written("TUNNEL TCP CLOSE").size(), 1u);
}

// What all stream records hold in their buffers stays within their budget
// whatever a peer fills them with, the record holding the most giving way:
// the phone's own connections that are never taken, each with a large
// answer queued, or peers' connections each with most of a message. A
// record with a usual message queued stays, as does the newest.
TEST_F(TcpTunnels, BuffersOfAllRecordsStayWithinTheirBudget) {
    const size_t saved = sip_agent::max_stream_buffer_bytes;
    sip_agent::max_stream_buffer_bytes = 1024 * 1024;
    const std::string pad(30000, 'x');
    const struct {
        const char* name;
        int records;
        bool peers;
    } cases[] = {
        {"own connections never taken, a large request queued on each", 100, false},
        {"peers' connections, each with most of a message", sip_agent::max_accepted_records, true},
    };
    for (const auto& c : cases) {
        send_tcp("OPTIONS", std::string("usual@") + c.name);  // its tunnel never set up
        for (int i = 0; i < c.records; i++) {
            if (c.peers) {
                const std::string name = "SIP " + std::to_string(100 + i);
                tcp("ACCEPT", name, "", "192.0.2.41:" + std::to_string(30000 + i));
                tcp("PDU", name, "OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nX-Pad: " + pad);
                continue;
            }
            std::string text = request("OPTIONS", "sip:bob@192.0.2.40");
            text.replace(text.find("Call-ID: call-1@10.0.0.2"), 24, "Call-ID: big" + std::to_string(i));
            text.insert(text.find("Content-Length"), "X-Pad: " + pad + "\r\n");
            const std::string plan = "tcp 192.0.2.40 " + std::to_string(20000 + i);
            send(text, plan.c_str());
        }
        size_t held = 0;
        bool usual_kept = false;
        for (const sip_tcp_connection& r : agent().tcp_connections) {
            held += r.buffered();
            if (r.is_tcp && r.host == "192.0.2.20") usual_kept = true;
        }
        EXPECT_LE(held, sip_agent::max_stream_buffer_bytes) << c.name;
        EXPECT_GE(held, sip_agent::max_stream_buffer_bytes / 2) << c.name << ": only what was past the budget went";
        EXPECT_EQ(agent().stream_budget().bytes(), held) << c.name;
        EXPECT_TRUE(usual_kept) << c.name;
        ASSERT_FALSE(agent().tcp_connections.empty());
        EXPECT_GT(agent().tcp_connections.begin()->buffered(), pad.size()) << c.name << ": the newest stays";
        EXPECT_FALSE(written("TUNNEL TCP CLOSE").empty()) << c.name;
        // Idle, they all close, and give back what they held.
        advance(61000);
        EXPECT_TRUE(agent().tcp_connections.empty()) << c.name;
        EXPECT_EQ(agent().stream_budget().bytes(), 0u) << c.name;
        EXPECT_EQ(agent().stream_budget().records(), 0u) << c.name;
    }
    sip_agent::max_stream_buffer_bytes = saved;
}

// Line 1 is registered over TCP when the phone's address changes: the tunnel
// opened from the old address is closed, and the line's removal of its old
// binding and its new REGISTER leave together on a new tunnel. The removal
// names the binding as the old tunnel made it (the old address and that
// tunnel's port), the new REGISTER the new address and the new tunnel's port.
TEST_F(TcpTunnels, ANewAddressClosesTheOldTunnelAndTheRemovalNamesTheOldBinding) {
    set_indexed(setting_id::user_transport, 1, "tcp");
    set_indexed(setting_id::user_host, 1, "192.0.2.20");
    // The settings have loaded: the line registers, over TCP.
    the_phone->settings.enable_notify(true);
    // The tunnels the phone opened to a peer (not its listeners), and the
    // names of the SIP tunnels it closed, so far.
    const auto opened = [this] {
        std::vector<lpcp_message> out;
        for (const lpcp_message& m : written("TUNNEL TCP RSETUP"))
            if (!m.header("Remote").empty()) out.push_back(m);
        return out;
    };
    const auto closed = [this] {
        std::vector<std::string> out;
        for (const lpcp_message& m : written("TUNNEL TCP CLOSE"))
            if (m.header("Name").rfind("SIP", 0) == 0) out.push_back(m.header("Name"));
        return out;
    };
    ASSERT_EQ(opened().size(), 1u);
    const lpcp_message old_tunnel = opened()[0];
    ASSERT_EQ(old_tunnel.header("Remote"), "192.0.2.20:5060");
    reply(std::stoi(old_tunnel.header("CSeq")), "200 Ok", "40123");
    const auto registers = written("TUNNEL TCP PDU");
    ASSERT_EQ(registers.size(), 1u);
    const std::string line_id = to_std(agent().registrations[0].line_id);
    const std::string old_binding = "<sip:10.0.0.2:40123;transport=tcp;line=" + line_id + ">";
    ASSERT_EQ(sip_header(registers[0].body, "Contact").substr(0, old_binding.size()), old_binding)
        << registers[0].body;
    tcp("PDU", old_tunnel.header("Name"),
        answer_to(registers[0].body, 200, "r1", "Contact: " + old_binding + ";expires=3600\r\n"));
    ASSERT_EQ(agent().registrations[0].registered, 1);
    ASSERT_TRUE(closed().empty());

    set(setting_id::ip_adr, "10.0.0.3");
    EXPECT_EQ(closed(), std::vector<std::string>{old_tunnel.header("Name")});
    ASSERT_EQ(opened().size(), 2u) << "one new tunnel";
    const lpcp_message new_tunnel = opened()[1];
    EXPECT_EQ(new_tunnel.header("Remote"), "192.0.2.20:5060");
    EXPECT_NE(new_tunnel.header("Name"), old_tunnel.header("Name"));
    reply(std::stoi(new_tunnel.header("CSeq")), "200 Ok", "40999");
    const auto pdus = written("TUNNEL TCP PDU");
    ASSERT_EQ(pdus.size(), 2u);
    EXPECT_EQ(pdus[1].header("Name"), new_tunnel.header("Name"));
    const std::string& both = pdus[1].body;
    const size_t second = both.find("REGISTER ", 1);
    ASSERT_NE(second, std::string::npos) << both;
    const std::string removal = both.substr(0, second);
    const std::string fresh = both.substr(second);
    EXPECT_EQ(sip_header(removal, "Expires"), "0") << removal;
    EXPECT_EQ(sip_header(removal, "Contact").substr(0, old_binding.size() + 1), old_binding + ";") << removal;
    const std::string new_binding = "<sip:10.0.0.3:40999;transport=tcp;line=" + line_id + ">";
    EXPECT_EQ(sip_header(fresh, "Contact").substr(0, new_binding.size()), new_binding) << fresh;
}

// The daemon connects for longer than the request's transaction lasts (a
// server that drops the connection's first packets): the request fails at
// 64 x T1, and when the connection comes up after all, or fails after all,
// it concerns nobody. What waited in its queue is not sent (the owner was
// told the request failed), the tunnel is closed, and the server is not
// marked unreachable for what comes next.
TEST_F(TcpTunnels, ATunnelThatComesAfterItsRequestGaveUpCarriesNothing) {
    for (const char* how : {"comes up", "is refused"}) {
        SCOPED_TRACE(how);
        advance(0);
        written("TUNNEL TCP PDU");
        const std::string call_id = std::string("late-") + how + "@x";
        send_tcp("OPTIONS", call_id);
        const auto setups = written("TUNNEL TCP RSETUP");
        ASSERT_FALSE(setups.empty());
        const lpcp_message setup = setups.back();
        advance(64 * 500 + 1000);
        bool told = false;
        for (const received_message& r : received())
            told = told || (r.message.is_local_answer() && to_std(r.message.call_id) == call_id);
        ASSERT_TRUE(told) << "the request failed at the end of its transaction";
        const int dirty = test_support::log_lines_with("Add dirty host: tcp/192.0.2.20/5060");
        if (std::string(how) == "comes up") {
            reply(std::stoi(setup.header("CSeq")), "200 Ok", "40300");
            EXPECT_TRUE(written("TUNNEL TCP PDU").empty()) << "the queue went to the server";
            const auto closes = written("TUNNEL TCP CLOSE");
            ASSERT_EQ(closes.size(), 1u);
            EXPECT_EQ(closes[0].header("Name"), setup.header("Name"));
        } else {
            reply(std::stoi(setup.header("CSeq")), "500 Connect Failed", "");
        }
        EXPECT_EQ(test_support::log_lines_with("Add dirty host: tcp/192.0.2.20/5060"), dirty);
        for (const sip_tcp_connection& c : agent().tcp_connections) EXPECT_FALSE(c.is_tcp) << to_std(c.name);
    }
}

// The daemon's interface takes a new address: the daemon cuts the tunnels
// opened from the old one, and tells the new address just after. A request
// sent in between opens its tunnel from the old address, and the notice
// closes that tunnel before it carried anything. No request of those
// tunnels is lost without a word: each fails to its owner at once, which
// sends anew from the new address, and its server is not taken for
// unreachable.
TEST_F(TcpTunnels, RequestsOfTunnelsFromTheOldAddressFailAtOnceWhenTheNewAddressIsTold) {
    the_phone->settings.enable_notify(true);
    set_log_level(9);  // the replay applied the phone's own level
    const auto failed = [](const std::string& call_id) {
        for (const received_message& r : received())
            if (r.message.is_local_answer() && to_std(r.message.call_id) == call_id) return true;
        return false;
    };
    // A tunnel up from the old address, which the daemon cuts.
    send_tcp("OPTIONS", "before@x");
    const lpcp_message old_tunnel = written("TUNNEL TCP RSETUP").back();
    reply(std::stoi(old_tunnel.header("CSeq")), "200 Ok", "40123");
    ASSERT_EQ(written("TUNNEL TCP PDU").size(), 1u);
    tcp("CLOSE", old_tunnel.header("Name"));
    // A request before the notice of the new address.
    send_tcp("OPTIONS", "between@x");
    const lpcp_message between = written("TUNNEL TCP RSETUP").back();
    ASSERT_NE(between.header("Name"), old_tunnel.header("Name"));
    const size_t closes = written("TUNNEL TCP CLOSE").size();
    const int dirty = test_support::log_lines_with("Add dirty host: tcp/192.0.2.20/5060");
    const std::string address = "10.0.0.3";
    feed("SETTINGS PARM LPCP/1.1\r\nName: ip_adr\r\nPermission: RW\r\nContent-Length: " +
         std::to_string(address.size()) + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + address);
    take();
    const auto closed = written("TUNNEL TCP CLOSE");
    ASSERT_EQ(closed.size(), closes + 1);
    EXPECT_EQ(closed.back().header("Name"), between.header("Name"));
    EXPECT_TRUE(failed("between@x")) << "the request sent from the old address";
    EXPECT_EQ(test_support::log_lines_with("Add dirty host: tcp/192.0.2.20/5060"), dirty);
    // The tunnel the daemon opened meanwhile comes up: it carries nothing.
    reply(std::stoi(between.header("CSeq")), "200 Ok", "40124");
    EXPECT_EQ(written("TUNNEL TCP PDU").size(), 1u);
}

// Line 1 registered over TCP at 192.0.2.20, its binding granted over the
// connection the REGISTER took: that binding names the connection's local
// port. The daemon's reports of closed connections (a server restarted, a
// reset) and the notice of a new address.
class TcpLineBinding : public agent_test::tunnel_fixture {
protected:
    void SetUp() override {
        tunnel_fixture::SetUp();
        if (HasFatalFailure()) return;
        set_log_level(9);
        set_indexed(setting_id::user_transport, 1, "tcp");
        set_indexed(setting_id::user_host, 1, "192.0.2.20");
        // The settings have loaded: the line registers, over TCP.
        the_phone->settings.enable_notify(true);
        registrar_tunnel = bind_line("40123");
    }

    // The LPCP requests of a kind the phone wrote since the last look.
    std::vector<lpcp_message> fresh(const std::string& line) {
        const std::vector<lpcp_message> all = written(line);
        size_t& seen = looked_at[line];
        const std::vector<lpcp_message> out(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return out;
    }
    // The tunnels the phone asked for to the registrar since the last look.
    std::vector<lpcp_message> opened_to_registrar() {
        std::vector<lpcp_message> out;
        for (const lpcp_message& m : fresh("TUNNEL TCP RSETUP"))
            if (m.header("Remote") == "192.0.2.20:5060") out.push_back(m);
        return out;
    }
    // The REGISTERs the phone wrote into its tunnels since the last look.
    std::vector<std::string> registers() {
        std::vector<std::string> out;
        for (const lpcp_message& m : fresh("TUNNEL TCP PDU"))
            for (size_t at = m.body.find("REGISTER sip:"); at != std::string::npos;
                 at = m.body.find("REGISTER sip:", at + 1))
                out.push_back(m.body.substr(at, m.body.find("REGISTER sip:", at + 1) - at));
        return out;
    }
    // Takes the one tunnel the phone asked for to the registrar up on
    // `local_port`, and grants the line's REGISTER in it. Returns the
    // tunnel's name; empty on failure.
    std::string bind_line(const std::string& local_port) {
        const std::vector<lpcp_message> setups = opened_to_registrar();
        EXPECT_EQ(setups.size(), 1u);
        if (setups.size() != 1) return std::string();
        const std::string name = setups[0].header("Name");
        reply(std::stoi(setups[0].header("CSeq")), "200 Ok", local_port);
        const std::vector<std::string> sent = registers();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) return std::string();
        const std::string binding = "<sip:10.0.0.2:" + local_port + ";transport=tcp;line=" +
                                    to_std(agent().registrations[0].line_id) + ">";
        EXPECT_EQ(sip_header(sent[0], "Contact").substr(0, binding.size()), binding) << sent[0];
        tcp("PDU", name, answer_to(sent[0], 200, "r1", "Contact: " + binding + ";expires=3600\r\n"));
        EXPECT_EQ(agent().registrations[0].registered, 1);
        return name;
    }

    // Message waiting of line 1, subscribed at 192.0.2.8 (over TCP, as the
    // line) and granted. Returns the name of its tunnel; empty on failure.
    std::string subscribe_mailbox() {
        agent().sip::command(str("MWI_SUBSCRIBE"), str("0"), str("mwi0"), str("sip:vm@192.0.2.8"), str(), str(),
                             str());
        take();
        const std::vector<lpcp_message> setups = fresh("TUNNEL TCP RSETUP");
        EXPECT_EQ(setups.size(), 1u);
        if (setups.size() != 1 || setups[0].header("Remote") != "192.0.2.8:5060") return std::string();
        const std::string name = setups[0].header("Name");
        reply(std::stoi(setups[0].header("CSeq")), "200 Ok", "40150");
        const std::vector<lpcp_message> subscribed = fresh("TUNNEL TCP PDU");
        EXPECT_EQ(subscribed.size(), 1u);
        if (subscribed.size() != 1) return std::string();
        tcp("PDU", name, answer_to(subscribed[0].body, 200, "m1", "Expires: 3600\r\n"));
        fresh("TUNNEL TCP PDU");
        return name;
    }
    // The SUBSCRIBEs among those messages that start a new dialog (no To
    // tag), and those that end one (Expires 0).
    static int subscribes(const std::vector<lpcp_message>& pdus, bool ending) {
        int n = 0;
        for (const std::string& m : messages(pdus)) {
            if (m.rfind("SUBSCRIBE ", 0) != 0) continue;
            if (ending)
                n += sip_header(m, "Expires") == "0";
            else
                n += sip_header(m, "Expires") != "0" && sip_header(m, "To").find("tag=") == std::string::npos;
        }
        return n;
    }
    // The SIP messages in those stream data, none with a body: a flush
    // joins what waited in a tunnel's queue.
    static std::vector<std::string> messages(const std::vector<lpcp_message>& pdus) {
        std::vector<std::string> out;
        for (const lpcp_message& m : pdus)
            for (size_t at = 0, end; at < m.body.size(); at = end + 4) {
                end = m.body.find("\r\n\r\n", at);
                if (end == std::string::npos) end = m.body.size();
                out.push_back(m.body.substr(at, end - at + 2));
            }
        return out;
    }

    std::string registrar_tunnel;
    std::map<std::string, size_t> looked_at;
};

// The registrar's connection closes: nothing listens on the port the
// line's binding names any more, so calls to the line could not reach it.
// A moment later the line registers again over a new connection, whose
// port its new binding names, and that grant takes the line's subscriptions
// up again as after a failed REGISTER. Connections that carry no grant of
// the line draw nothing when they close: a stranger's, or one to another
// server.
TEST_F(TcpLineBinding, TheCloseOfTheConnectionOfTheBindingRegistersTheLineAgain) {
    ASSERT_FALSE(registrar_tunnel.empty());
    const std::string mailbox_tunnel = subscribe_mailbox();
    ASSERT_FALSE(mailbox_tunnel.empty());

    // A stranger connects and closes.
    tcp("ACCEPT", "SIP 9", "", "192.0.2.66:40000");
    tcp("CLOSE", "SIP 9");
    advance(5000);
    EXPECT_TRUE(opened_to_registrar().empty()) << "a stranger's connection draws nothing";
    EXPECT_TRUE(registers().empty());

    tcp("CLOSE", registrar_tunnel);
    advance(999);
    EXPECT_TRUE(opened_to_registrar().empty());
    advance(1);
    const std::string again = bind_line("40200");
    ASSERT_FALSE(again.empty()) << "registered again over a new connection, its binding on the new port";
    EXPECT_NE(again, registrar_tunnel);
    // The line's subscriptions are taken up again: the old dialog ended,
    // a new one started.
    const std::vector<lpcp_message> taken_up = fresh("TUNNEL TCP PDU");
    EXPECT_EQ(subscribes(taken_up, true), 1);
    EXPECT_EQ(subscribes(taken_up, false), 1);

    // The mailbox's connection carried no grant of the line.
    tcp("CLOSE", mailbox_tunnel);
    advance(5000);
    EXPECT_TRUE(opened_to_registrar().empty());
    EXPECT_TRUE(registers().empty());
}

// A registrar that closes every connection: one close draws one REGISTER,
// and however the server answers on the new connections, closes draw no
// more REGISTERs than the line's retry after a time-out (one a minute).
TEST_F(TcpLineBinding, ClosesDrawAtMostOneRegisterAMinute) {
    ASSERT_FALSE(registrar_tunnel.empty());
    tcp("CLOSE", registrar_tunnel);
    advance(1000);
    // The server grants the REGISTER and closes that connection at once.
    const std::string second = bind_line("40201");
    ASSERT_FALSE(second.empty());
    tcp("CLOSE", second);
    advance(59000);
    EXPECT_TRUE(opened_to_registrar().empty()) << "a minute after the REGISTER drawn by the first close";
    EXPECT_TRUE(registers().empty());
    advance(1000);
    const std::vector<lpcp_message> setups = opened_to_registrar();
    ASSERT_EQ(setups.size(), 1u);
    // This time it closes the connection before it answers: the REGISTER
    // in it never reaches a binding, its close draws nothing, and the line
    // tries again when the REGISTER has timed out, a minute after.
    reply(std::stoi(setups[0].header("CSeq")), "200 Ok", "40202");
    EXPECT_EQ(registers().size(), 1u);
    tcp("CLOSE", setups[0].header("Name"));
    advance(60000);
    EXPECT_TRUE(opened_to_registrar().empty());
    advance(40000);
    EXPECT_EQ(opened_to_registrar().size(), 1u) << "the retry after the time-out";
}

// The daemon cuts the line's connection, and the mailbox's, because the
// interface gave its address up, and tells the new address just after: the
// line registers once, from the new address, and the subscription is taken
// up once, by the address change. The close draws no REGISTER and no
// subscription of its own.
TEST_F(TcpLineBinding, ACloseForANewAddressDrawsNothingOfItsOwn) {
    ASSERT_FALSE(registrar_tunnel.empty());
    const std::string mailbox_tunnel = subscribe_mailbox();
    ASSERT_FALSE(mailbox_tunnel.empty());
    tcp("CLOSE", registrar_tunnel);
    tcp("CLOSE", mailbox_tunnel);
    const std::string address = "10.0.0.3";
    feed("SETTINGS PARM LPCP/1.1\r\nName: ip_adr\r\nPermission: RW\r\nContent-Length: " +
         std::to_string(address.size()) + "\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n" + address);
    take();
    std::string registrar_name;
    int to_registrar = 0;
    for (const lpcp_message& setup : fresh("TUNNEL TCP RSETUP")) {
        const bool registrar = setup.header("Remote") == "192.0.2.20:5060";
        to_registrar += registrar;
        if (registrar) registrar_name = setup.header("Name");
        reply(std::stoi(setup.header("CSeq")), "200 Ok", registrar ? "40300" : "40301");
    }
    ASSERT_EQ(to_registrar, 1);
    std::vector<lpcp_message> pdus = fresh("TUNNEL TCP PDU");
    std::string fresh_register;
    for (const lpcp_message& m : pdus)
        for (size_t at = m.body.find("REGISTER sip:"); at != std::string::npos; at = m.body.find("REGISTER sip:", at + 1)) {
            const std::string r = m.body.substr(at, m.body.find("REGISTER sip:", at + 1) - at);
            if (sip_header(r, "Expires") != "0") fresh_register = r;
        }
    ASSERT_FALSE(fresh_register.empty());
    EXPECT_NE(sip_header(fresh_register, "Contact").find("10.0.0.3:40300"), std::string::npos) << fresh_register;
    tcp("PDU", registrar_name,
        answer_to(fresh_register, 200, "r2", "Contact: " + sip_header(fresh_register, "Contact") + ";expires=3600\r\n"));
    advance(20000);
    const std::vector<lpcp_message> later = fresh("TUNNEL TCP PDU");
    EXPECT_TRUE(fresh("TUNNEL TCP RSETUP").empty());
    for (const lpcp_message& m : later)
        EXPECT_EQ(m.body.find("REGISTER sip:"), std::string::npos) << "no REGISTER beside the one for the new address";
    pdus.insert(pdus.end(), later.begin(), later.end());
    EXPECT_EQ(subscribes(pdus, false), 1) << "one new dialog, the address change's";
}
