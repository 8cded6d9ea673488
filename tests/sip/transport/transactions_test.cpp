// The user agent's transaction bookkeeping as the transport uses it:
// repetitions of the peer answered from the pending packets, PRACK, and the
// lifetime of what was received.
#include "transport_fixture.h"

using namespace transport_test;

namespace {

const std::string invite_text =
    "INVITE sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-peer1\r\n"
    "From: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>\r\nCall-ID: in-7\r\nCSeq: 3 INVITE\r\n"
    "Content-Length: 0\r\n\r\n";

class Transactions : public transport_fixture {
protected:
    // The retransmission filter on the INVITE; `fresh` counts the times it
    // was taken as new (handed on to the handlers).
    void receive_invite(const char* transport = "udp") {
        current_phone = phones.begin();
        sip_packet matched;
        if (agent().check_received_packet(sip_packet(to_str(invite_text)), str(transport), matched) == 0) fresh++;
        take();
    }
    int fresh = 0;
    // Our answer to the INVITE, with its Via copied.
    void answer_invite(int status) {
        sip_packet answer(to_str("SIP/2.0 " + std::to_string(status) +
                                 " X\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-peer1\r\n"
                                 "From: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>;tag=a9\r\n"
                                 "Call-ID: in-7\r\nCSeq: 3 INVITE\r\nContent-Length: 0\r\n\r\n"));
        current_phone = phones.begin();
        send_packet(agent(), answer);
        take();
    }
};

}  // namespace

TEST_F(Transactions, ARepeatedRequestGetsOurNewestAnswerAgain) {
    receive_invite();
    receive_invite();  // before any answer: dropped without reply
    EXPECT_TRUE(sip_sent.empty());
    answer_invite(180);
    answer_invite(200);
    ASSERT_EQ(sip_sent.size(), 2u);
    const int traced = agent().trace.count();
    receive_invite();
    ASSERT_EQ(sip_sent.size(), 3u);
    EXPECT_EQ(sip_sent[2].text, sip_sent[1].text);
    EXPECT_EQ(sip_sent[2].remote, "192.0.2.8:5060");
    EXPECT_EQ(agent().trace.count(), traced + 1);
    EXPECT_EQ(fresh, 1);  // the handler saw the INVITE once
}

TEST_F(Transactions, ARepetitionOverTcpIsDroppedSilently) {
    receive_invite("tcp");
    answer_invite(180);
    const size_t sent_before = sip_sent.size();
    receive_invite("tcp");
    EXPECT_EQ(sip_sent.size(), sent_before);
    EXPECT_EQ(fresh, 1);
}

TEST_F(Transactions, APrackStopsTheReliableProvisionalAnswer) {
    receive_invite();
    answer_invite(183);
    advance(500);
    ASSERT_EQ(sip_sent.size(), 2u);  // retransmitted like every INVITE answer but 100
    sip_packet matched;
    agent().check_received_packet(sip_packet(to_str(std::string(
                        "PRACK sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-p2\r\n"
                        "From: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>\r\nCall-ID: in-7\r\n"
                        "CSeq: 4 PRACK\r\nContent-Length: 0\r\n\r\n"))),
                    str("udp"), matched);
    advance(10000);
    EXPECT_EQ(sip_sent.size(), 2u);
}

TEST_F(Transactions, WhatWasReceivedIsForgottenAfter64TimesT1) {
    receive_invite();
    EXPECT_EQ(agent().received_packets.size(), 1);
    advance(31999);
    receive_invite();
    EXPECT_EQ(fresh, 1);
    advance(1);
    EXPECT_TRUE(agent().received_packets.empty());
    receive_invite();
    EXPECT_EQ(fresh, 2);
}
