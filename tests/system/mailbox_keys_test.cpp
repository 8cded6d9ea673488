// The identity's mailbox by keys: the mailbox setting makes the phone
// subscribe to message waiting at the voicemail system (sipp); its NOTIFY
// names no account of its own, so the waiting messages are filed under the
// mailbox that sent it, and the idle screen's message key calls that
// mailbox, where the same sipp takes the call. A text message waits before
// the voicemail: the message key shows it first, and calls the mailbox once
// it is read.
#include <string>

#include "system/call_peers.h"
#include "system/incoming_call_flows.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;
namespace t = sipp_text;

class MailboxByKeys : public idle_phone_fixture {
protected:
    void SetUp() override {
        with_proxy = false;
        idle_phone_fixture::SetUp();
    }

};

// The voicemail system: the subscription (200, then a NOTIFY in its
// dialog with one new message), or the call to the mailbox.
std::string voicemail_scenario() {
    const std::string notify =
        "NOTIFY [next_url] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: [$mailbox];tag=[pid]vm\nTo: [$subscriber]\n[last_Call-ID:]\nCSeq: 1 NOTIFY\n"
        "Contact: <sip:mbox@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
        "Event: message-summary\nSubscription-State: active;expires=3600\n"
        "Content-Type: application/simple-message-summary\nContent-Length: [len]\n\n"
        "Messages-Waiting: yes\nVoice-Message: 1/0\n";
    // The NOTIFY turns the SUBSCRIBE's From and To around.
    return uas_scenario("  <recv request=\"SUBSCRIBE\" optional=\"true\" next=\"subscribe\" rrs=\"true\">\n"
                        "    <action>\n"
                        "      <ereg regexp=\"&lt;.*\" search_in=\"hdr\" header=\"From:\" assign_to=\"subscriber\"/>\n"
                        "      <ereg regexp=\"&lt;[^>]*>\" search_in=\"hdr\" header=\"To:\" assign_to=\"mailbox\"/>\n"
                        "    </action>\n  </recv>\n"
                        "  <recv request=\"INVITE\"/>\n" +
                        uas_send("SIP/2.0 200 OK", "", true) +
                        "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + uas_send("SIP/2.0 200 OK") +
                        "  <pause milliseconds=\"1\" next=\"done\"/>\n  <label id=\"subscribe\"/>\n" +
                        uas_send("SIP/2.0 200 OK", "Expires: 3600\n", false, "[last_To:];tag=[pid]vm") +
                        t::send(notify) + t::recv_response(200) + "  <label id=\"done\"/>\n");
}

TEST_F(MailboxByKeys, TheMessageKeyCallsTheMailboxThatReportedMessages) {
    sipp_uas voicemail;
    ASSERT_TRUE(voicemail.start(directory, "voicemail", voicemail_scenario(), own_address(77), free_port(), 2))
        << voicemail.messages();
    store_taken("user_mailbox1", voicemail.target("mbox"));
    ASSERT_TRUE(wait_sent("SUBSCRIBE " + voicemail.target("mbox"))) << diagnostics() << voicemail.messages();
    ASSERT_TRUE(wait_event("MWI")) << diagnostics() << voicemail.messages();
    // The message key takes the middle soft key.
    ASSERT_TRUE(shows_text("VMail"));
    press("F2");
    ASSERT_TRUE(wait_sent("INVITE " + voicemail.target("mbox") + " SIP/2.0")) << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << voicemail.messages();
    press("CANCEL");
    ASSERT_TRUE(wait_sent("BYE sip:")) << diagnostics();
    EXPECT_EQ(voicemail.wait(), 0) << voicemail.messages() << diagnostics();
    // The record is gone with the call: the message key is no more.
    EXPECT_TRUE(shows_text("   DND   PhoneBk CallLog"));
}

TEST_F(MailboxByKeys, ATextMessageIsShownBeforeTheMailboxIsCalled) {
    sipp_uas mailbox;
    ASSERT_TRUE(mailbox.start(directory, "mailbox", "", own_address(77), free_port()));
    const std::string message =
        "MESSAGE sip:201@[remote_ip]:[remote_port] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]t\nTo: <sip:201@[remote_ip]:[remote_port]>\n"
        "Call-ID: [call_id]\nCSeq: 1 MESSAGE\nMax-Forwards: 70\nContent-Type: text/plain\n"
        "Content-Length: [len]\n\nsee you";
    sipp_background texter;
    call(texter, "text", t::send(message) + t::recv_response(200), 78);
    EXPECT_EQ(texter.wait(20s), 0) << texter.log() << diagnostics();
    ASSERT_TRUE(wait_event("SMS")) << diagnostics();
    sipp_background server;
    call(server, "mwi", t::send(t::message_summary(mailbox.target("mbox"))) + t::recv_response(200), 79);
    EXPECT_EQ(server.wait(20s), 0) << server.log() << diagnostics();
    ASSERT_TRUE(wait_event("MWI")) << diagnostics();

    // The text first ("SMS" on the key), from the sender's user part;
    // ENTER puts it away.
    ASSERT_TRUE(shows_text("   DND     SMS   CallLog"));
    press("F2");
    ASSERT_TRUE(shows_text("bob: see you"));
    EXPECT_TRUE(shows_text("Cancel"));
    press("ENTER");
    ASSERT_TRUE(shows_text("VMail"));
    EXPECT_TRUE(phone_sent("INVITE ").empty()) << diagnostics();
    // Then the voicemail: the key calls the mailbox.
    press("F2");
    ASSERT_TRUE(wait_sent("INVITE " + mailbox.target("mbox") + " SIP/2.0")) << diagnostics();
    ASSERT_TRUE(wait_event("CONNECTED")) << diagnostics() << mailbox.messages();
    press("CANCEL");
    EXPECT_EQ(mailbox.wait(), 0) << mailbox.messages() << diagnostics();
    EXPECT_TRUE(shows_text("   DND   PhoneBk CallLog"));
}

}  // namespace
