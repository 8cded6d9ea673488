// A line registered over TCP whose registrar restarts with its bindings, end
// to end: the real device daemon and phone application, kamailio as
// registrar keeping its location table in a database, relaying calls to the
// bound users. The line's binding names the local port of the connection
// its REGISTER took, which the restart closed: a caller reaches the phone
// only once the line has registered again over a new connection. And a
// registrar that closes the connection of every REGISTER it grants: the
// REGISTERs those closes draw stay bounded.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

class TcpRegistrar : public incoming_call_fixture {
protected:
    TcpRegistrar() {
        with_proxy = true;
        registrar.keep_bindings = true;
        extra_settings = {"user_transport1:RW:tcp", "user_expiry1:RW:3600"};
    }
    void SetUp() override {
        incoming_call_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(bound_over_tcp(1)) << registrar.bindings() << diagnostics();
    }

    // Whether kamailio binds identity 201 over TCP, `count` bindings.
    bool bound_over_tcp(size_t count) const {
        const std::vector<std::string> contacts = registrar.contacts_of("201");
        if (contacts.size() != count) return false;
        for (const std::string& c : contacts)
            if (c.find(";transport=tcp") == std::string::npos) return false;
        return true;
    }

    // The REGISTERs the phone wrote into its TCP tunnels so far.
    size_t registers_sent() {
        size_t n = 0;
        for (const lpcp_message& m : relay->from_application()) {
            if (!m.is_request("TUNNEL TCP PDU")) continue;
            for (size_t at = m.body.find("REGISTER sip:"); at != std::string::npos; at = m.body.find("REGISTER sip:", at + 1))
                n += at == 0 || m.body[at - 1] == '\n';
        }
        return n;
    }
};

// kamailio restarts: its binding of the line, kept, names a port nothing
// listens on any more. The phone registers the line again over a new
// connection, and a call to it a few seconds after the restart rings.
TEST_F(TcpRegistrar, ACallRingsAfterTheRegistrarRestartedWithItsBindings) {
    ASSERT_TRUE(registrar.restart()) << registrar.log();
    // Its control socket answers a moment before its location table does.
    ASSERT_TRUE(wait_count([&] { return registrar.contacts_of("201").size(); }, 1, 5s))
        << "the binding was kept\n" << registrar.bindings() << registrar.log();
    // A new binding on the port of a new connection joins the old one.
    wait_count([&] { return registrar.contacts_of("201").size(); }, 2, 10s);
    sipp_background caller;
    call(caller, "after-restart", t::waiting_caller(3000), 70, true);
    EXPECT_TRUE(wait_event("RING", 1, 10s)) << "the call did not reach the phone\n"
                                             << registrar.bindings() << diagnostics() << caller.log();
    EXPECT_EQ(caller.wait(30s), 0) << caller.log();
}

class ClosingRegistrar : public TcpRegistrar {
protected:
    ClosingRegistrar() { registrar.close_after_grant = true; }
};

// kamailio closes the connection of every REGISTER it grants, once its 200
// is sent. Each close draws at most one new REGISTER (with the answer to its
// challenge) a minute: over five minutes of the phone's clock no more than
// that, however fast the server answers.
TEST_F(ClosingRegistrar, ClosesDrawAtMostOneRegistrationAMinute) {
    const size_t before = registers_sent();
    const auto from = clock_type::now();
    for (int step = 0; step < 30; step++) {
        send_lpcp(clock_skip(10000, cseq++));
        std::this_thread::sleep_for(300ms);
    }
    const size_t drawn = registers_sent() - before;
    // Five minutes on the phone's clock and the real time the loop took:
    // one registration (two REGISTERs) a minute at most, and one more for
    // the first close.
    const long minutes = 5 + std::chrono::duration_cast<std::chrono::minutes>(clock_type::now() - from).count();
    EXPECT_LE(drawn, static_cast<size_t>(2 * (minutes + 1))) << diagnostics();
    EXPECT_GE(drawn, 2u) << "the closes drew no registration at all\n" << diagnostics();
    EXPECT_TRUE(bound_over_tcp(registrar.contacts_of("201").size())) << registrar.bindings();
}

}  // namespace
