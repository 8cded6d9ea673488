// Answers that no request of the phone awaits, with the Call-ID of one of
// its requests outside a call: a host that learnt the Call-ID (a REGISTER's
// stays across its renewals) writes another CSeq method beside it. The
// owner of the Call-ID takes nothing from such an answer, even from the
// host its request went to; an INVITE-method one, which the intake lets on
// towards the calls, included. The owner's own answer still counts.
#include <ostream>
#include <string>
#include <vector>

#include "sip/calls/events_fixture.h"

using namespace events_test;

namespace {

// A request the phone sent, and the host it went to.
struct sent_request {
    std::string text, host;
};

class UnawaitedAnswers : public events_fixture {
public:
    // The newest request of `method` sent since the last look; sip_sent is
    // forgotten, and what was sent is marked seen for requests().
    sent_request newest(const std::string& method) {
        take();
        sent_request out;
        for (const datagram& d : sip_sent)
            if (first_line(d.text).compare(0, method.size() + 1, method + " ") == 0)
                out = {d.text, d.remote.substr(0, d.remote.rfind(':'))};
        requests(method);
        return out;
    }

    // ---- the owners: each sends its request, and tells what it did ----
    sent_request registration() {
        agent().send_register(0, 3600);
        return newest("REGISTER");
    }
    std::string registration_acted() {
        std::string acted;
        for (const event& e : events)
            if (e.word == "REGISTRATION" || e.word == "STUN_SERVER2") acted += e.word + " " + e.a1 + "; ";
        if (!requests("REGISTER").empty()) acted += "registered anew";
        return acted;
    }

    // The line registered at 192.0.2.9 moves to 192.0.2.10 with the same
    // Contacts: the old binding's removal, sent beside the new REGISTER,
    // draws a REGISTER anew once it is granted.
    sent_request removal() {
        set_indexed(setting_id::user_host, 1, "192.0.2.9");
        the_phone->settings.enable_notify(true);
        const sent_request first = newest("REGISTER");
        if (first.text.empty()) return first;
        deliver(answer_to(first.text, 200, "reg1", "Contact: " + sip_header(first.text, "Contact") + ";expires=3600\r\n"),
                first.host);
        set_indexed(setting_id::user_host, 1, "192.0.2.10");
        take();
        sent_request removal, fresh;
        for (const datagram& d : sip_sent) {
            if (first_line(d.text).compare(0, 9, "REGISTER ") != 0) continue;
            const sent_request r{d.text, d.remote.substr(0, d.remote.rfind(':'))};
            (sip_header(d.text, "Expires") == "0" ? removal : fresh) = r;
        }
        requests("REGISTER");
        if (fresh.text.empty()) return sent_request();
        deliver(answer_to(fresh.text, 200, "reg2", "Contact: " + sip_header(fresh.text, "Contact") + ";expires=3600\r\n"),
                fresh.host);
        requests("REGISTER");
        removal_sent = removal;
        return removal;
    }
    std::string removal_acted() {
        if (!requests("REGISTER").empty()) return "registered anew";
        // The registrar grants the removal now: the line registers anew
        // unless the removal was taken as answered.
        deliver(answer_to(removal_sent.text, 200, "reg1"), removal_sent.host);
        if (requests("REGISTER").empty()) return "the removal was taken as answered";
        return std::string();
    }
    sent_request removal_sent;
    // The request of the row's owner.
    sent_request owner_request;

    sent_request presence() {
        set(setting_id::publish_presence, "on");
        command("PRESENCE", "open");
        return newest("PUBLISH");
    }
    std::string presence_acted() {
        command("PRESENCE", "open");
        for (const std::string& publish : requests("PUBLISH"))
            if (sip_header(publish, "Call-ID") == sip_header(owner_request.text, "Call-ID")) return "";
        return "publishing stopped";
    }

    sent_request number_completion() {
        command("COMPLETE", "0", "123");
        return newest("PUBLISH");
    }
    std::string number_completion_acted() {
        const std::vector<event> shown = events_of("COMPLETE");
        return shown.empty() ? "" : "COMPLETE \"" + shown[0].subject + "\"";
    }

    sent_request proxy_config() {
        command("PROXY-CONFIG", "0");
        return newest("PUBLISH");
    }
    std::string proxy_config_acted() {
        const std::vector<event> set = events_of("PROXY-CONFIG");
        return set.empty() ? "" : "PROXY-CONFIG \"" + set[0].subject + "\"";
    }

    sent_request config_subscription() {
        command("CONFIG_SUBSCRIBE", "<sip:cfg@192.0.2.8>");
        return newest("SUBSCRIBE");
    }
    std::string config_subscription_acted() {
        std::string acted;
        for (const event& e : events_of("CONFIG_REDIRECT")) acted += "CONFIG_REDIRECT \"" + e.subject + "\"; ";
        for (const subscription& s : agent().subscriptions)
            if (s.active || !s.remote.tag.is_empty()) acted += "subscription taken as granted";
        return acted;
    }
};

// An answer to `request` of that status from its server, with the CSeq
// method `method` (its own number kept), the extra header lines and a body
// of application/text, as a registrar, the publication's server or the
// notifier would write it.
std::string answer_with(const sent_request& request, int status, const std::string& method,
                        const std::string& extra, const std::string& body) {
    std::string text = answer_to(request.text, status, "srv", extra);
    const std::string cseq = sip_header(request.text, "CSeq");
    text.replace(text.find("CSeq: " + cseq), 6 + cseq.size(), "CSeq: " + cseq.substr(0, cseq.find(' ')) + " " + method);
    if (!body.empty())
        text.replace(text.find("Content-Length: 0\r\n\r\n"), 21,
                     "Content-Type: application/text\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                         body);
    return text;
}

struct owner_row {
    const char* name;
    const char* method;
    sent_request (UnawaitedAnswers::*send)();
    std::string (UnawaitedAnswers::*acted)();
    // What its server's answer carries that the owner would act on.
    const char* extra;
    const char* body;
    // Whether the owner acts on its own 403, on its own 2xx (what shows
    // the row's look can see the answer taken).
    bool acts_on_403, acts_on_2xx;
};

const owner_row owners[] = {
    {"Registration", "REGISTER", &UnawaitedAnswers::registration, &UnawaitedAnswers::registration_acted,
     "Expires: 3600\r\nX-STUN-Server: 192.0.2.77\r\n", "", true, true},
    {"Removal", "REGISTER", &UnawaitedAnswers::removal, &UnawaitedAnswers::removal_acted, "", "", true, true},
    {"Presence", "PUBLISH", &UnawaitedAnswers::presence, &UnawaitedAnswers::presence_acted, "", "", true, false},
    {"NumberCompletion", "PUBLISH", &UnawaitedAnswers::number_completion, &UnawaitedAnswers::number_completion_acted,
     "", "1234 1235", true, true},
    {"ProxyConfig", "PUBLISH", &UnawaitedAnswers::proxy_config, &UnawaitedAnswers::proxy_config_acted, "",
     "X-Drux-Application-Server: 192.0.2.7:8080\r\n", true, true},
    {"Subscription", "SUBSCRIBE", &UnawaitedAnswers::config_subscription, &UnawaitedAnswers::config_subscription_acted,
     "Expires: 3600\r\nContact: <sip:192.0.2.5:5070>\r\n", "", true, true},
};

class UnawaitedAnswersByOwner : public UnawaitedAnswers, public ::testing::WithParamInterface<owner_row> {
protected:
    // A fresh phone whose owner sent its request; sip_sent and the events
    // are forgotten.
    sent_request start() {
        TearDown();
        SetUp();
        if (HasFatalFailure()) return sent_request();
        const sent_request request = (this->*GetParam().send)();
        owner_request = request;
        take();
        sip_sent.clear();
        events.clear();
        return request;
    }
};

void PrintTo(const owner_row& row, std::ostream* out) { *out << row.name; }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Owners, UnawaitedAnswersByOwner, ::testing::ValuesIn(owners),
                         [](const ::testing::TestParamInfo<owner_row>& info) { return std::string(info.param.name); });

// From the host the request went to, with its Call-ID and CSeq number: only
// the CSeq method is another. INVITE is the method the intake lets on to
// the calls; BYE is the other method that an owner of answers outside a
// dialog reads.
TEST_P(UnawaitedAnswersByOwner, AnAnswerOfAnotherMethodIsNotActedOn) {
    const owner_row& row = GetParam();
    for (const int status : {403, 200}) {
        for (const char* method : {"INVITE", "BYE"}) {
            SCOPED_TRACE(std::to_string(status) + " with CSeq method " + method);
            const sent_request request = start();
            ASSERT_FALSE(request.text.empty());
            deliver(answer_with(request, status, method, row.extra, row.body), request.host);
            advance(11000);
            EXPECT_EQ((this->*row.acted)(), "");
        }
    }
}

// The same answer with the owner's method is its own, and is acted on: the
// rows above look where the answer would show.
TEST_P(UnawaitedAnswersByOwner, TheOwnersOwnAnswerIsActedOn) {
    const owner_row& row = GetParam();
    for (const int status : {403, 200}) {
        if (!(status == 403 ? row.acts_on_403 : row.acts_on_2xx)) continue;
        SCOPED_TRACE(status);
        const sent_request request = start();
        ASSERT_FALSE(request.text.empty());
        deliver(answer_with(request, status, row.method, row.extra, row.body), request.host);
        advance(11000);
        EXPECT_NE((this->*row.acted)(), "");
    }
}

// The removal of the old binding, sent after the line moved to another
// registrar host, is challenged: one that no password answers asks the user
// nothing (a password typed then would be saved for the new account); one
// of a kind the stored password answers goes again with credentials.
TEST_F(UnawaitedAnswers, ARemovalChallengedSoThatNoPasswordAnswersAsksTheUserNothing) {
    for (const char* algorithm : {"SHA-256", "MD5"}) {
        SCOPED_TRACE(algorithm);
        TearDown();
        SetUp();
        set_indexed(setting_id::user_pass, 1, "secret");
        const sent_request r = removal();
        ASSERT_FALSE(r.text.empty());
        events.clear();
        const size_t before = requests("REGISTER").size();
        deliver(answer_to(r.text, 407, "px1",
                          std::string("Proxy-Authenticate: Digest realm=\"edge\", nonce=\"s1\", algorithm=") + algorithm +
                              "\r\n"),
                r.host);
        take();
        EXPECT_TRUE(events_of("CHALLENGE").empty()) << "the display asks for the password of the line";
        const std::vector<std::string> again = requests("REGISTER");
        const bool resent = again.size() > before && sip_header(again.back(), "Expires") == "0" &&
                            !sip_header(again.back(), "Proxy-Authorization").empty();
        EXPECT_EQ(resent, std::string(algorithm) == "MD5");
    }
}
