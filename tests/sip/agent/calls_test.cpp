// The call records: lookup, forked answers to our INVITE, the deferred
// REBOOT, and the bounds of the transaction lists.
#include "agent_fixture.h"

using namespace agent_test;

namespace {

class Calls : public agent_fixture {
protected:
    sip_connection& outgoing_call(const char* name, const char* call_id) {
        sip_connection fresh;
        fresh.name = name;
        fresh.line = 0;
        fresh.call_id = call_id;
        fresh.outgoing = 1;
        fresh.invite_open = 1;
        fresh.local_address = sip_address(str("<sip:alice@10.0.0.2>;tag=a1"));
        fresh.remote_address = sip_address(str("<sip:bob@example.test>"));
        fresh.remote_target = sip_address(str("<sip:bob@192.0.2.8>"));
        // Its INVITE went to the peer, whose answers come from there; the
        // record of it is gone.
        fresh.own_invite = sip_packet(1, fresh.local_address, fresh.remote_address, fresh.call_id, str("1"), str("INVITE"));
        fresh.invite_host = "192.0.2.8";
        return *agent().connections.push_front(fresh);
    }
    void answer(int status, const std::string& to_tag, const std::string& extra = "") {
        deliver("SIP/2.0 " + std::to_string(status) + " X\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-f\r\n"
                "From: <sip:alice@10.0.0.2>;tag=a1\r\nTo: <sip:bob@example.test>;tag=" + to_tag +
                "\r\nCall-ID: f@x\r\nCSeq: 1 INVITE\r\n" + extra + "Content-Length: 0\r\n\r\n");
    }
    int dialogs() {
        int n = 0;
        for (const sip_connection& c : agent().connections) n += c.call_id == "f@x" ? 1 : 0;
        return n;
    }
    int sent_count(const std::string& method) {
        int n = 0;
        for (const datagram& d : sip_sent) n += d.text.compare(0, method.size() + 1, method + " ") == 0 ? 1 : 0;
        return n;
    }
    sip_connection* with_tag(const char* tag) {
        for (sip_connection& c : agent().connections)
            if (c.remote_address.tag == tag) return &c;
        return nullptr;
    }
};

}  // namespace

TEST_F(Calls, LookupsFindTheNewestCallOfAName) {
    outgoing_call("same", "one@x");
    outgoing_call("SAME", "two@x");
    ASSERT_NE(agent().find_connection(str("same")), agent().connections.end());
    EXPECT_EQ(to_std(agent().find_connection(str("same"))->call_id), "two@x");
    EXPECT_EQ(agent().find_connection(str("other")), agent().connections.end());
}

TEST_F(Calls, ASecondForkBecomesADialogOfItsOwnAndTheAnsweredForkEndsTheOther) {
    sip_connection& call = outgoing_call("c1", "f@x");
    const uint32_t first_id = call.id;
    answer(180, "t1");
    EXPECT_EQ(agent().connections.size(), 1);
    EXPECT_EQ(to_std(call.remote_address.tag), "t1");
    EXPECT_EQ(call.dialog_state, dialog_early);
    answer(180, "t2");
    ASSERT_EQ(agent().connections.size(), 2);
    sip_connection* first = with_tag("t1");
    sip_connection* second = with_tag("t2");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, first_id) << "the copy keeps the old id and the first fork";
    EXPECT_NE(second->id, first_id);
    EXPECT_EQ(second->dialog_state, dialog_early);
    EXPECT_EQ(test_support::log_lines_with("Create new dialog instance c1/"), 1);
    answer(200, "t2");
    EXPECT_EQ(second->dialog_state, dialog_confirmed);
    EXPECT_EQ(first->finished, 1);
    EXPECT_EQ(first->no_media, 1);
    EXPECT_EQ(second->finished, 0);
    ASSERT_FALSE(sip_sent.empty());
    EXPECT_EQ(sip_sent.back().text.substr(0, 4), "ACK ") << "the 2xx is acknowledged";
    EXPECT_NE(sip_header(sip_sent.back().text, "To").find("tag=t2"), std::string::npos);
}

// The far end decides how many To tags it answers with: the call keeps a
// bound of dialogs. Past it a provisional answer makes none and draws
// nothing (no PRACK), a 2xx is acknowledged and its dialog ended with BYE
// with nothing kept of it; the first 2xx, the call's answer, is taken all
// the same and ends the early dialogs.
TEST_F(Calls, AnswersWithNewToTagsMakeNoMoreThanABoundOfDialogs) {
    // The bound written out: read from the constant, a raised bound would
    // pass as well.
    constexpr int bound = 8;
    set_log_level(0);
    outgoing_call("c1", "f@x");
    // A 100 makes no dialog, though it carries a To tag (a proxy may write one).
    answer(100, "proxy");
    EXPECT_EQ(with_tag("proxy"), nullptr);
    const std::string reliable = "Require: 100rel\r\nRSeq: 1\r\nContact: <sip:bob@192.0.2.8>\r\n";
    for (int n = 0; n < 3 * bound; n++) answer(183, "t" + std::to_string(n), reliable);
    EXPECT_EQ(dialogs(), bound);
    EXPECT_EQ(sent_count("PRACK"), bound) << "one PRACK for each dialog kept";
    EXPECT_NE(with_tag("t7"), nullptr);
    EXPECT_EQ(with_tag("t8"), nullptr);

    sip_sent.clear();
    answer(200, "late", "Contact: <sip:bob@192.0.2.8>\r\n");
    ASSERT_NE(with_tag("late"), nullptr) << "the call's answer is taken past the bound";
    EXPECT_EQ(with_tag("late")->dialog_state, dialog_confirmed);
    EXPECT_EQ(sent_count("ACK"), 1);
    EXPECT_EQ(sent_count("BYE"), 0);
    advance(0);
    EXPECT_EQ(dialogs(), 1) << "the answer ended the early dialogs";

    sip_sent.clear();
    for (int n = 0; n < 3 * bound; n++)
        answer(200, "x" + std::to_string(n), "Contact: <sip:bob@192.0.2.8>\r\n");
    EXPECT_EQ(sent_count("ACK"), 3 * bound) << "every 2xx is acknowledged";
    EXPECT_EQ(sent_count("BYE"), 3 * bound) << "and its dialog ended";
    EXPECT_LE(dialogs(), bound);
    ASSERT_NE(with_tag("late"), nullptr);
    EXPECT_EQ(with_tag("late")->finished, 0) << "the answered call goes on";
}

// Only answers to an INVITE the phone sent make a dialog: the caller of a
// ringing call answering "the phone's INVITE" with the phone's tag, with a
// new To tag or with its own, connects nothing, sends nothing and keeps no
// dialog; the call still rings.
TEST_F(Calls, AnAnswerToAnInviteThePhoneNeverSentIsDropped) {
    for (const char* to_tag : {"new", "b1"}) {
        SCOPED_TRACE(to_tag);
        agent().connections.clear();
        events.clear();
        const std::string call_id = std::string("in-") + to_tag + "@x";
        deliver(peer_request("INVITE", call_id, 1, "Contact: <sip:bob@192.0.2.8>\r\n"));
        ASSERT_EQ(agent().connections.size(), 1);
        sip_connection& call = *agent().connections.begin();
        const std::string phone_tag = to_std(call.local_address.tag);
        ASSERT_FALSE(phone_tag.empty());
        const int state = call.dialog_state;
        sip_sent.clear();
        events.clear();
        deliver("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-x\r\nFrom: <sip:alice@10.0.0.2>;tag=" +
                phone_tag + "\r\nTo: <sip:bob@example.test>;tag=" + to_tag +
                "\r\nCall-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.8>\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(sip_sent.empty()) << sip_sent.front().text;
        EXPECT_TRUE(events.empty()) << events.front().word;
        EXPECT_EQ(agent().connections.size(), 1);
        EXPECT_EQ(call.dialog_state, state);
        EXPECT_EQ(call.answered, 0);
        EXPECT_EQ(call.finished, 0);
    }
}

TEST_F(Calls, ARebootWaitsForTheLastCall) {
    outgoing_call("c1", "r1@x");
    outgoing_call("c2", "r2@x");
    current_phone = phones.begin();
    agent().reboot(str("500"));
    agent().reboot(str("500"));
    EXPECT_EQ(agent().reboot_deferred, 1);
    agent().finish_connection(*agent().find_connection(str("c1")));
    advance(0);
    agent().finish_connection(*agent().find_connection(str("c2")));
    int reboots = 0;
    for (const event& e : events) reboots += e.word == "REBOOT" ? 1 : 0;
    EXPECT_EQ(reboots, 0);
    advance(0);
    for (const event& e : events) reboots += e.word == "REBOOT" ? 1 : 0;
    EXPECT_EQ(reboots, 1);
    EXPECT_EQ(agent().reboot_deferred, 0);
}

TEST_F(Calls, TheListsOfReceivedAndPendingPacketsAreBounded) {
    set_log_level(0);  // sixteen thousand messages
    for (int i = 0; i < max_received_packets + 10; i++) {
        const std::string id = std::to_string(i);
        current_phone = phones.begin();
        agent().receive_packet(to_str(peer_request("OPTIONS", "b" + id + "@x", 1, "", "", "z9hG4bK-b" + id)),
                               str("udp"), str("192.0.2.8"), 5060);
        if (i % 256 == 0) sent();  // the daemon reads what the phone writes
    }
    EXPECT_EQ(agent().received_packets.size(), max_received_packets);
    EXPECT_EQ(agent().pending_packets.size(), max_pending_packets);
    // The newest are kept, the oldest gave way.
    EXPECT_EQ(to_std(agent().pending_packets.begin()->call_id), "b" + std::to_string(max_received_packets + 9) + "@x");
    EXPECT_EQ(to_std(agent().received_packets.begin()->mark.call_id()), "b10@x");
}
