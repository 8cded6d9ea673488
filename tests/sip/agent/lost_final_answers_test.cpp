// Requests other than INVITE whose final answer is lost after their
// provisional one: the phone sends the request again every T2 (4 s) until
// the final answer comes or its transaction ends 64 x T1 (32 s) after its
// first send, and then the owner of the request acts on the time-out as on
// any other failure.
#include <functional>
#include <string>

#include "outgoing_calls_fixture.h"

using namespace agent_test;

namespace {

class LostFinalAnswers : public OutgoingCalls {
protected:
    // The last request of that method the phone sent, and where it went.
    datagram last_sent(const std::string& method) {
        for (auto d = sip_sent.rbegin(); d != sip_sent.rend(); ++d)
            if (d->text.compare(0, method.size() + 1, method + " ") == 0) return *d;
        return datagram();
    }
    // Whether a request of that method with another Call-ID or CSeq than
    // `request` went out: the owner started over.
    bool started_over(const std::string& method, const std::string& request) {
        for (const std::string& r : sent_requests(method))
            if (sip_header(r, "Call-ID") != sip_header(request, "Call-ID") ||
                sip_header(r, "CSeq") != sip_header(request, "CSeq"))
                return true;
        return false;
    }
};

}  // namespace

TEST_F(LostFinalAnswers, TheRequestIsRepeatedEveryT2AndItsTimeOutReachesItsOwner) {
    const struct row {
        const char* method;
        // Makes the owner send its request.
        std::function<void()> start;
        // How long the owner may take to act after the time-out, and
        // whether it did.
        int64_t within_ms;
        std::function<bool(const std::string& request)> acted;
        // What the user does then, before the owner is judged; none when
        // empty (the owner then must not have acted before the time-out).
        std::function<void()> then;
    } rows[] = {
        {"REGISTER",
         [this] {
             set_indexed(setting_id::user_host, 1, "192.0.2.9");
             set_indexed(setting_id::user_pass, 1, "secret");
             the_phone->settings.enable_notify(true);
             take();
         },
         // Tried again a minute on, as after a registrar that timed out.
         60000, [this](const std::string& request) { return started_over("REGISTER", request); }, nullptr},
        {"BYE",
         [this] {
             dial();
             answer(last_request("INVITE"), 200, "Contact: <sip:bob@192.0.2.8>\r\n", answer_sdp);
             agent().command(str("CLOSE"), str("c1"), str(), str(), str(), str(), str());
             take();
         },
         // The call ends.
         0, [this](const std::string&) { return !has_call(); }, nullptr},
        {"SUBSCRIBE",
         [this] {
             agent().sip::command(str("MWI_SUBSCRIBE"), str("0"), str("mwi0"), str("sip:vm@192.0.2.8"), str(),
                                  str(), str());
             take();
         },
         // Subscribed again, as after a refusal.
         301000, [this](const std::string& request) { return started_over("SUBSCRIBE", request); }, nullptr},
        {"PUBLISH",
         [this] {
             set(setting_id::publish_presence, "on");
             agent().sip::command(str("PRESENCE"), str("open"), str(), str(), str(), str(), str());
             take();
         },
         // A time-out is no refusal: the next state is published.
         0, [this](const std::string& request) { return started_over("PUBLISH", request); },
         [this] {
             agent().sip::command(str("PRESENCE"), str("closed"), str(), str(), str(), str(), str());
             take();
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.method);
        agent().connections.clear();
        sip_sent.clear();
        r.start();
        const datagram request = last_sent(r.method);
        ASSERT_FALSE(request.text.empty());
        const std::string host = request.remote.substr(0, request.remote.rfind(':'));
        deliver(answer_to(request.text, 100, ""), host);
        advance(31900);
        size_t sends = 0;
        for (const datagram& d : sip_sent) sends += d.text == request.text && d.remote == request.remote;
        // At 0 and 0.5 s (due before the 100), then every 4 s: 4.5 s ... 28.5 s.
        EXPECT_EQ(sends, 9u);
        if (!r.then) {
            EXPECT_FALSE(r.acted(request.text)) << "before the time-out";
        }
        advance(100);
        advance(r.within_ms);
        if (r.then) r.then();
        EXPECT_TRUE(r.acted(request.text)) << "after the time-out";
    }
}
