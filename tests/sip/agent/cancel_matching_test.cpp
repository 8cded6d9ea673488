// Which CANCEL ends which call: only the INVITE the phone received, named by
// its caller from the host that INVITE came from, with its From tag, no To
// tag or the phone's own, its CSeq number and (when both carry one of the
// RFC 3261 form) its branch, and only while that INVITE has no final answer.
// A call the phone placed received no INVITE: no CANCEL ends it, whoever
// sends it, and it ends as before when the user hangs up. Beside it, the
// requests that name no dialog of a call the phone placed, and the BYE
// without To tag, which ends a received call only when that INVITE's caller
// sends it, as a CANCEL must come: from the INVITE's host with its From tag.
#include <functional>

#include "agent_fixture.h"

using namespace agent_test;

namespace {

const std::string offer =
    "v=0\r\no=bob 1 1 IN IP4 192.0.2.8\r\ns=-\r\nc=IN IP4 192.0.2.8\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
const std::string caller = "192.0.2.8";
const std::string callee = "192.0.2.9";
const std::string stranger = "198.51.100.71";

// How the call stands when the request comes.
enum call_kind {
    received_trying,     // an INVITE came, nothing but 100 went back
    received_ringing,    // the phone answered it 180
    received_answered,   // the phone answered it 200
    received_refused,    // the phone refused it with 603
    placed_trying,       // the phone's INVITE has no answer
    placed_ringing,      // the callee answered it 180 with its tag
    placed_answered,     // the callee answered it 200, the phone sent ACK
    placed_reinvited,    // answered, then the callee sent a re-INVITE
};

bool placed(call_kind kind) { return kind >= placed_trying; }

// A request of the table: "$local", "$remote" and "$branch" stand for the
// call's local and remote tag and the branch of the INVITE the request is
// about (the phone's own for a call it placed).
struct request_form {
    std::string method = "CANCEL";
    std::string host;        // where it comes from
    std::string from_tag;
    std::string to_tag;      // empty: none
    int cseq;
    std::string branch;
};

struct row {
    const char* name;
    call_kind kind;
    request_form request;
    const char* answers;  // the phone's answers to it, their statuses blank-separated
    bool ends;            // the call ended (CLOSED and finished)
};

class CancelMatching : public agent_fixture {
protected:
    // Brings a call of that kind about, under the Call-ID; the INVITE the
    // phone received has CSeq 5 and the branch z9hG4bK-inv.
    void make(call_kind kind, const std::string& call_id) {
        if (!placed(kind)) {
            std::string text = peer_request("INVITE", call_id, 5,
                                            "Contact: <sip:bob@192.0.2.8>\r\nContent-Type: application/sdp\r\n", "",
                                            "z9hG4bK-inv");
            text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(offer.size()));
            deliver(text + offer, caller);
            ASSERT_FALSE(agent().connections.empty());
            const str name = call().name;
            if (kind == received_ringing) run("ACKS", name, to_std(name).c_str());
            if (kind == received_answered) run("ACCEPT", name);
            if (kind == received_refused) run("REJECT", name, "603 Decline");
            invite_branch = "z9hG4bK-inv";
            return;
        }
        agent().sip::command(str("DIAL"), str("c1"), str("sip:bob@192.0.2.9"), str("10002:10002"), str(), str(),
                             str());
        take();
        const std::string invite = last_sent("INVITE ");
        ASSERT_FALSE(invite.empty());
        const std::string via = sip_header(invite, "Via");
        const size_t branch = via.find("branch=") + 7;
        invite_branch = via.substr(branch, via.find(';', branch) - branch);
        if (kind == placed_trying) return;
        deliver(answer_to(invite, 180, "far1"), callee);
        if (kind == placed_ringing) return;
        std::string ok =
            answer_to(invite, 200, "far1", "Contact: <sip:bob@192.0.2.9>\r\nContent-Type: application/sdp\r\n");
        ok.replace(ok.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(offer.size()));
        deliver(ok + offer, callee);
        if (kind == placed_answered) return;
        // The callee's re-INVITE, CSeq 7, answered at once.
        std::string text = "INVITE sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK-re\r\n"
                           "From: " + sip_header(invite, "To") + ";tag=far1\r\nTo: " + sip_header(invite, "From") +
                           "\r\nCall-ID: " + call_id_of(invite) + "\r\nCSeq: 7 INVITE\r\n"
                           "Contact: <sip:bob@192.0.2.9>\r\nContent-Length: 0\r\n\r\n";
        deliver(text, callee);
        invite_branch = "z9hG4bK-re";
    }

    sip_connection& call() { return *agent().connections.begin(); }
    void run(const char* word, const str& a1, const char* a2 = "") {
        agent().command(str(word), a1, str(a2), str(), str(), str(), str());
        take();
    }
    std::string last_sent(const std::string& start) {
        for (auto d = sip_sent.rbegin(); d != sip_sent.rend(); ++d)
            if (d->text.compare(0, start.size(), start) == 0) return d->text;
        return std::string();
    }
    static std::string call_id_of(const std::string& text) { return sip_header(text, "Call-ID"); }

    std::string text_of(const request_form& f, const std::string& call_id) {
        const auto fill = [&](const std::string& v) {
            if (v == "$local") return to_std(call().local_address.tag);
            if (v == "$remote") return to_std(call().remote_address.tag);
            if (v == "$branch") return invite_branch;
            return v;
        };
        const std::string from_tag = fill(f.from_tag);
        const std::string to_tag = fill(f.to_tag);
        return f.method + " sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP " + f.host + ":5060;branch=" +
               fill(f.branch) + "\r\nFrom: <sip:bob@example.test>" + (from_tag.empty() ? "" : ";tag=" + from_tag) +
               "\r\nTo: <sip:alice@10.0.0.2>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID: " + call_id +
               "\r\nCSeq: " + std::to_string(f.cseq) + " " + f.method + "\r\nContent-Length: 0\r\n\r\n";
    }

    // The statuses of the phone's answers, blank-separated.
    std::string statuses() {
        std::string out;
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, 8, "SIP/2.0 ") == 0) out += (out.empty() ? "" : " ") + d.text.substr(8, 3);
        return out;
    }
    bool closed() {
        for (const event& e : events)
            if (e.word == "CLOSED" || e.word == "FINISHED") return true;
        return false;
    }

    std::string invite_branch;
};

const std::vector<row>& rows() {
    static const std::vector<row> table = {
        // The caller's CANCEL of a call the phone has not answered.
        {"the caller, ringing", received_ringing, {"CANCEL", caller, "b1", "", 5, "$branch"}, "200 487", true},
        {"the caller, before the 180", received_trying, {"CANCEL", caller, "b1", "", 5, "$branch"}, "200 487", true},
        {"the caller with the phone's To tag", received_ringing, {"CANCEL", caller, "b1", "$local", 5, "$branch"},
         "200 487", true},
        {"the caller with a branch of the old form", received_ringing, {"CANCEL", caller, "b1", "", 5, "old1"},
         "200 487", true},
        // The same from another host, or not naming that INVITE.
        {"a stranger, ringing", received_ringing, {"CANCEL", stranger, "b1", "", 5, "$branch"}, "481", false},
        {"another From tag", received_ringing, {"CANCEL", caller, "b2", "", 5, "$branch"}, "481", false},
        {"no From tag", received_ringing, {"CANCEL", caller, "", "", 5, "$branch"}, "481", false},
        {"another To tag", received_ringing, {"CANCEL", caller, "b1", "zz", 5, "$branch"}, "481", false},
        {"a higher CSeq", received_ringing, {"CANCEL", caller, "b1", "", 6, "$branch"}, "481", false},
        {"a lower CSeq", received_ringing, {"CANCEL", caller, "b1", "", 4, "$branch"}, "481", false},
        {"another branch", received_ringing, {"CANCEL", caller, "b1", "", 5, "z9hG4bK-other"}, "481", false},
        // A BYE without To tag ends the call only from its caller: the
        // Call-ID with another From tag from the same host (what a proxy
        // relays from anyone) or with the caller's tag from another host ends
        // nothing.
        {"the caller's BYE without To tag, ringing", received_ringing, {"BYE", caller, "b1", "", 6, "z9hG4bK-b"},
         "200", true},
        {"a BYE without To tag with another From tag, ringing", received_ringing,
         {"BYE", caller, "m1", "", 6, "z9hG4bK-b"}, "481", false},
        {"a BYE without To tag nor From tag, ringing", received_ringing, {"BYE", caller, "", "", 6, "z9hG4bK-b"},
         "481", false},
        {"a stranger's BYE without To tag, ringing", received_ringing, {"BYE", stranger, "b1", "", 6, "z9hG4bK-b"},
         "481", false},
        {"a BYE without To tag with another From tag, answered", received_answered,
         {"BYE", caller, "m1", "", 6, "z9hG4bK-b"}, "481", false},
        // An INVITE with its final answer is not cancelled.
        {"the caller, answered", received_answered, {"CANCEL", caller, "b1", "", 5, "$branch"}, "200", false},
        {"a stranger, answered", received_answered, {"CANCEL", stranger, "b1", "", 5, "$branch"}, "481", false},
        {"the caller, refused", received_refused, {"CANCEL", caller, "b1", "", 5, "$branch"}, "481", false},
        // A call the phone placed, from the callee's host and from a
        // stranger's, with every tag the phone's INVITE or the callee's
        // answer showed.
        {"a stranger, placed and waiting", placed_trying, {"CANCEL", stranger, "$local", "", 1, "$branch"}, "481",
         false},
        {"a stranger, placed and ringing", placed_ringing, {"CANCEL", stranger, "xx", "", 1, "$branch"}, "481",
         false},
        {"the callee's host, placed and ringing", placed_ringing, {"CANCEL", callee, "$local", "", 1, "$branch"},
         "481", false},
        {"the callee's tags, placed and ringing", placed_ringing,
         {"CANCEL", callee, "$remote", "$local", 1, "$branch"}, "481", false},
        {"a stranger, placed and answered", placed_answered, {"CANCEL", stranger, "$local", "", 1, "$branch"},
         "481", false},
        {"the callee's tags, placed and answered", placed_answered,
         {"CANCEL", callee, "$remote", "$local", 1, "$branch"}, "481", false},
        // The callee may cancel its re-INVITE: answered at once, the call
        // goes on.
        {"the callee, its re-INVITE", placed_reinvited, {"CANCEL", callee, "$remote", "$local", 7, "$branch"}, "200",
         false},
        {"a stranger, the callee's re-INVITE", placed_reinvited,
         {"CANCEL", stranger, "$remote", "$local", 7, "$branch"}, "481", false},
        // Before the callee's tag came a placed call has no dialog: a BYE
        // naming the phone's tag and no other ends nothing.
        {"a BYE without From tag, placed and waiting", placed_trying, {"BYE", stranger, "", "$local", 2, "z9hG4bK-b"},
         "481", false},
        {"a BYE without From tag from the callee's host, placed and waiting", placed_trying,
         {"BYE", callee, "", "$local", 2, "z9hG4bK-b"}, "481", false},
    };
    return table;
}

TEST_F(CancelMatching, OnlyTheCallerOfAnUnansweredInviteCancelsIt) {
    int n = 0;
    for (const row& r : rows()) {
        SCOPED_TRACE(r.name);
        const std::string call_id = "cm" + std::to_string(n++) + "@x";
        agent().connections.clear();
        make(r.kind, call_id);
        if (HasFatalFailure()) return;
        const str name = call().name;
        const std::string wanted_call_id = placed(r.kind) ? to_std(call().call_id) : call_id;
        sip_sent.clear();
        events.clear();
        deliver(text_of(r.request, wanted_call_id), r.request.host);
        EXPECT_EQ(statuses(), r.answers) << (sip_sent.empty() ? std::string() : sip_sent.back().text);
        // Each answer goes where its request came from: the 487 to the
        // INVITE's caller, the others to the CANCEL's sender.
        for (const datagram& d : sip_sent)
            EXPECT_EQ(d.remote, (d.text.find(" 487 ") != std::string::npos ? caller : r.request.host) + ":5060");
        EXPECT_EQ(closed(), r.ends);
        const auto position = agent().find_connection(name);
        const bool finished = position == agent().connections.end() || position->finished;
        EXPECT_EQ(finished, r.ends || r.kind == received_refused);
        if (!placed(r.kind)) continue;
        // The user hangs up: a ringing call is cancelled, an answered one
        // ended with BYE, as if nothing had come.
        sip_sent.clear();
        run("CLOSE", name);
        const bool ringing = r.kind == placed_trying || r.kind == placed_ringing;
        EXPECT_NE(last_sent(ringing ? "CANCEL " : "BYE "), "") << "the hang-up";
    }
}

// A call the phone placed that forked into two early dialogs: a CANCEL that
// names either leg, or neither, ends none of them; the user's hang-up
// cancels the INVITE as before.
TEST_F(CancelMatching, NoCancelEndsALegOfAForkedCallThePhonePlaced) {
    make(placed_trying, "");
    const std::string invite = last_sent("INVITE ");
    for (const char* tag : {"far1", "far2"}) deliver(answer_to(invite, 180, tag), callee);
    ASSERT_EQ(agent().connections.size(), 2u);
    const std::string call_id = call_id_of(invite);
    const std::string local = to_std(call().local_address.tag);
    for (const char* to_tag : {"", "far1", "far2"}) {
        for (const std::string& host : {callee, stranger}) {
            SCOPED_TRACE(std::string(to_tag) + " from " + host);
            sip_sent.clear();
            events.clear();
            request_form f{"CANCEL", host, to_tag[0] ? to_tag : "$local", to_tag[0] ? local : "", 1, invite_branch};
            deliver(text_of(f, call_id), host);
            EXPECT_EQ(statuses(), "481");
            EXPECT_FALSE(closed());
            for (const sip_connection& leg : agent().connections) EXPECT_EQ(leg.finished, 0);
        }
    }
    sip_sent.clear();
    run("CLOSE", str("c1"));
    EXPECT_NE(last_sent("CANCEL "), "");
}

// An INVITE within a call that the phone refuses, from a host that learnt
// both tags of the dialog: one while the call's own INVITE has no final
// answer (481), or a re-INVITE of an answered call that requires what the
// phone lacks (420). It is answered with its own Via, CSeq and source, and
// leaves the call as it was, and so does its ACK: the dialog's state, and
// the INVITE its caller cancels, its answers and the source of its caller's
// untagged BYE.
TEST_F(CancelMatching, AnInviteRefusedWithinACallLeavesTheCallsInviteAsItWas) {
    std::string own_invite;  // the INVITE of a call the phone placed
    const struct {
        const char* name;
        call_kind kind;
        const char* refusal;
        std::function<void(const str& name, const std::string& call_id)> then;
    } rows[] = {
        {"ringing, then the caller's CANCEL", received_ringing, "481",
         [&](const str&, const std::string& call_id) {
             deliver(text_of({"CANCEL", caller, "b1", "", 5, "$branch"}, call_id), caller);
             EXPECT_EQ(statuses(), "200 487");
             const std::string terminated = last_sent("SIP/2.0 487");
             EXPECT_EQ(sip_header(terminated, "CSeq"), "5 INVITE");
             EXPECT_NE(sip_header(terminated, "Via").find("branch=z9hG4bK-inv"), std::string::npos) << terminated;
             EXPECT_EQ(sip_sent.back().remote, caller + ":5060");
             EXPECT_TRUE(closed());
         }},
        {"ringing, then answered", received_ringing, "481",
         [&](const str& name, const std::string&) {
             run("ACCEPT", name);
             const std::string ok = last_sent("SIP/2.0 200");
             ASSERT_FALSE(ok.empty());
             EXPECT_EQ(sip_header(ok, "CSeq"), "5 INVITE");
             EXPECT_NE(sip_header(ok, "Via").find("branch=z9hG4bK-inv"), std::string::npos) << ok;
             EXPECT_EQ(ok.find(stranger), std::string::npos) << "no Via or Record-Route of the refused INVITE\n" << ok;
             EXPECT_EQ(sip_sent.back().remote, caller + ":5060");
         }},
        {"answered, then a stranger's BYE without To tag", received_answered, "420",
         [&](const str&, const std::string& call_id) {
             deliver(text_of({"BYE", stranger, "b1", "", 10, "z9hG4bK-b"}, call_id), stranger);
             EXPECT_EQ(statuses(), "481");
             EXPECT_FALSE(closed());
         }},
        {"placed and ringing, then the callee's 200", placed_ringing, "481",
         [&](const str& name, const std::string&) {
             std::string ok =
                 answer_to(own_invite, 200, "far1", "Contact: <sip:bob@192.0.2.9>\r\nContent-Type: application/sdp\r\n");
             ok.replace(ok.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(offer.size()));
             deliver(ok + offer, callee);
             EXPECT_NE(last_sent("ACK "), "");
             bool connected = false;
             for (const event& e : events) connected |= e.word == "CONNECTED";
             EXPECT_TRUE(connected);
             const auto position = agent().find_connection(name);
             ASSERT_NE(position, agent().connections.end());
             EXPECT_EQ(position->finished, 0);
             EXPECT_EQ(position->dialog_state, dialog_confirmed);
         }},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string call_id = "refused" + std::to_string(n++) + "@x";
        agent().connections.clear();
        make(r.kind, call_id);
        if (HasFatalFailure()) return;
        const str name = call().name;
        own_invite = last_sent("INVITE ");
        const std::string wanted_call_id = placed(r.kind) ? to_std(call().call_id) : call_id;
        // The caller acknowledges the answer: the call is confirmed.
        if (r.kind == received_answered)
            deliver(text_of({"ACK", caller, "b1", "$local", 5, "z9hG4bK-ack"}, call_id), caller);
        const int state = call().dialog_state;
        std::string text = text_of({"INVITE", stranger, "$remote", "$local", 9, "z9hG4bK-refused"}, wanted_call_id);
        text.replace(text.find("Content-Length: 0"), 17,
                     "Require: x-unknown\r\nRecord-Route: <sip:" + stranger + ";lr>\r\nContent-Length: 0");
        sip_sent.clear();
        events.clear();
        deliver(text, stranger);
        ASSERT_EQ(statuses(), r.refusal);
        const datagram& refusal = sip_sent.back();
        EXPECT_EQ(refusal.remote, stranger + ":5060");
        EXPECT_EQ(sip_header(refusal.text, "CSeq"), "9 INVITE");
        EXPECT_NE(sip_header(refusal.text, "Via").find("branch=z9hG4bK-refused"), std::string::npos) << refusal.text;
        EXPECT_FALSE(closed());
        EXPECT_EQ(call().dialog_state, state) << "the dialog goes on";
        // Its ACK changes the call no more: the call's INVITE is still open
        // or closed as it was.
        const int invite_open = call().invite_open;
        deliver(text_of({"ACK", stranger, "$remote", "$local", 9, "z9hG4bK-refused"}, wanted_call_id), stranger);
        EXPECT_EQ(statuses(), r.refusal) << "nothing answered";
        EXPECT_EQ(call().invite_open, invite_open);
        EXPECT_EQ(call().dialog_state, state);

        sip_sent.clear();
        events.clear();
        r.then(name, wanted_call_id);
    }
}

// An INVITE within the call that is refused (a Replaces naming no call)
// changes nothing of the call: not the target its later requests go to.
TEST_F(CancelMatching, ARefusedReplacingInviteWithinACallLeavesItsTarget) {
    const std::string call_id = "refused-replaces@x";
    make(received_answered, call_id);
    if (HasFatalFailure()) return;
    deliver(text_of({"ACK", caller, "b1", "$local", 5, "z9hG4bK-ack"}, call_id), caller);
    const str name = call().name;
    const std::string before = to_std(call().remote_target.uri);
    std::string text = text_of({"INVITE", stranger, "b1", "$local", 10, "z9hG4bK-x"}, call_id);
    text.replace(text.find("Content-Length: 0"), 0,
                 "Contact: <sip:mallory@198.51.100.71>\r\nReplaces: nothing@x;from-tag=a;to-tag=b\r\n");
    sip_sent.clear();
    deliver(text, stranger);
    EXPECT_EQ(statuses(), "481");
    EXPECT_EQ(to_std(call().remote_target.uri), before);
    sip_sent.clear();
    run("CLOSE", name);
    const std::string bye = last_sent("BYE ");
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(bye.find("mallory"), std::string::npos) << bye;
}

}  // namespace
