// A host that is not the registrar writes the registrar's address and port
// as the sent-by of its Via, and ends the Via in an item that would hide the
// received parameter the phone adds (";;", "; ;" or an unclosed quote): the
// real phone on the real daemon, registered at kamailio, still takes every
// request as that host's. A check-sync NOTIFY is answered and ignored with
// its log line, a REFER outside a call is challenged and dials nothing, the
// host's unanswered INVITEs during a call are held to four, and every answer
// goes back to the host the request came from (sipp there receives it),
// not to the registrar the Via names.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

// What the forger puts after its branch parameter.
const char* const hiding_forms[] = {";;", "; ;", ";x=\""};
constexpr int forger_block = 77;
constexpr int registrar_block = 63;  // kamailio's address

class ForgedSender : public idle_phone_fixture {
protected:
    // The text with the host of every Via sent-by of sipp's replaced by the
    // registrar's address (the port stays sipp's, where an answer without
    // rport goes), and `form` after each branch.
    std::string claiming_registrar(std::string text, const std::string& form) const {
        const std::string own = "[local_ip]:[local_port];branch=";
        const std::string registrar_by = registrar_address + ":[local_port];branch=";
        for (size_t at = text.find(own); at != std::string::npos; at = text.find(own, at)) {
            text.replace(at, own.size(), registrar_by);
            const size_t line_end = text.find('\n', at);
            text.insert(line_end, form);
            at = line_end + form.size();
        }
        return text;
    }

    // Runs the steps from the address of that block against the phone to
    // their end; sipp's exit status.
    int run(const std::string& name, const std::string& steps, int address_block) {
        sipp_background peer;
        call(peer, name, steps, address_block);
        if (HasFatalFailure()) return -1;
        const int status = peer.wait(30s);
        if (status != 0) ADD_FAILURE() << name << "\n" << peer.log();
        return status;
    }

    // The phone's answers to the Call-ID, each its first line and Via.
    std::string answers_to(const std::string& call_id) {
        std::string out;
        for (const std::string& text : phone_sent("SIP/2.0 "))
            if (sip_header(text, "Call-ID") == call_id)
                out += text.substr(0, text.find("\r\n")) + " | " + sip_header(text, "Via") + "\n";
        return out;
    }

    size_t count_in_log(const std::string& line) {
        const std::string log = phone_log();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
        return n;
    }
};

TEST_F(ForgedSender, CheckSyncIsIgnoredAndAnsweredToItsSource) {
    const std::string forger = own_address(forger_block);
    const std::string check_sync = t::outside_request("NOTIFY", "Event: check-sync\nSubscription-State: terminated\n");
    int n = 0;
    for (const char* form : hiding_forms) {
        SCOPED_TRACE(form);
        const std::string name = "sync" + std::to_string(n++);
        // sipp gets the 200 only where it sent from.
        EXPECT_EQ(run(name, t::send(claiming_registrar(check_sync, form)) + t::recv_response(200), forger_block), 0)
            << answers_to(name + "@test") << diagnostics();
    }
    const std::string ignored = "Check-sync request from " + forger + " ignored: not the registrar";
    EXPECT_TRUE(wait_count([&] { return count_in_log(ignored); }, 3, 10s)) << phone_log();
    // The registrar's own check-sync (from its address, another port) is
    // taken: the phone would fetch its settings then, and did not before.
    EXPECT_TRUE(events("CHECK_SYNC").empty()) << diagnostics();
    ASSERT_EQ(registrar_address, own_address(registrar_block));
    EXPECT_EQ(run("sync-registrar", t::send(check_sync) + t::recv_response(200), registrar_block), 0);
    EXPECT_TRUE(wait_event("CHECK_SYNC")) << diagnostics();
    EXPECT_EQ(events("CHECK_SYNC").size(), 1u);
}

TEST_F(ForgedSender, ReferOutsideACallIsChallengedAndDialsNothing) {
    const std::string refer = t::outside_request("REFER", "Refer-To: <sip:2004@[remote_ip]>\n");
    int n = 0;
    for (const char* form : hiding_forms) {
        SCOPED_TRACE(form);
        const std::string name = "refer" + std::to_string(n++);
        EXPECT_EQ(run(name, t::send(claiming_registrar(refer, form)) + t::recv_response(401),
                      forger_block),
                  0)
            << answers_to(name + "@test") << diagnostics();
    }
    EXPECT_TRUE(events("START_CALL").empty()) << diagnostics();
    EXPECT_TRUE(shows([](const display_grid& g) { return g.lines[1] == idle_keys; }, 2s)) << "no dial screen";
}

TEST_F(ForgedSender, InvitesDuringACallAreHeldToFourFromTheirHost) {
    // A call through kamailio answered by lifting the handset.
    t::dialog first;
    sipp_background talking;
    call(talking, "talking", answered_caller(first), 61, true, {"-timeout", "60s"});
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[0].compare(0, 7, "Caller ") == 0; }))
        << diagnostics();
    ASSERT_EQ(lid.control("hook off"), "ok");
    ASSERT_TRUE(shows([](const display_grid& g) { return g.lines[1] == "  Xfer    Mute   Cancel "; }));

    // Four calls of the forger's host wait, then give up.
    constexpr int per_source = 4;
    std::vector<std::unique_ptr<sipp_background>> waiting;
    for (int i = 0; i < per_source; i++) {
        waiting.push_back(std::make_unique<sipp_background>());
        call(*waiting.back(), "waiting" + std::to_string(i), t::waiting_caller(8000), forger_block);
    }
    ASSERT_TRUE(wait_count([&] { return ringing_calls("waiting"); }, per_source, 10s)) << diagnostics();

    // Three more from that host, each with a Via naming the registrar, are
    // refused, and the refusal reaches the host.
    int n = 0;
    for (const char* form : hiding_forms) {
        SCOPED_TRACE(form);
        t::dialog d;
        const std::string name = "claims" + std::to_string(n++);
        const std::string steps = t::send(claiming_registrar(t::invite(d, "", t::sdp()), form), true) +
                                  t::recv_response(100, true) + t::recv_response(486) +
                                  t::send(claiming_registrar(t::failure_ack(d), form));
        EXPECT_EQ(run(name, steps, forger_block), 0) << answers_to(name + "@test") << diagnostics();
    }
    EXPECT_EQ(ringing_calls("claims"), 0u) << diagnostics();

    for (const auto& w : waiting) EXPECT_EQ(w->wait(30s), 0) << w->log();
    ASSERT_EQ(lid.control("hook on"), "ok");
    EXPECT_EQ(talking.wait(30s), 0) << talking.log() << diagnostics();
}

}  // namespace
