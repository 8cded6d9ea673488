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
        if (agent().check_received_packet(received_from(invite_text, transport), str(transport), matched) == 0) fresh++;
        take();
    }
    int fresh = 0;
    // Our answer to the INVITE, with its Via copied.
    void answer_invite(int status) {
        send_reply("SIP/2.0 " + std::to_string(status) +
                   " X\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-peer1\r\n"
                   "From: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>;tag=a9\r\n"
                   "Call-ID: in-7\r\nCSeq: 3 INVITE\r\nContent-Length: 0\r\n\r\n");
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
    agent().check_received_packet(received_from(to_str(std::string(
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

TEST_F(Transactions, EveryRecordEndsAtItsOwnTimeWhateverCameBeforeIt) {
    // Received messages live 64 x T1 (32 s), pending packets 60 s, each
    // counted from its own arrival or sending.
    receive_invite();
    answer_invite(486);
    advance(10000);
    sip_packet matched;
    const std::string other =
        "OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK-o1\r\n"
        "From: <sip:carol@example.test>;tag=c1\r\nTo: <sip:alice@10.0.0.2>\r\nCall-ID: other-1\r\nCSeq: 1 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n";
    current_phone = phones.begin();
    ASSERT_EQ(agent().check_received_packet(received_from(other, "udp", "192.0.2.9"), str("udp"), matched), 0);
    send_reply("SIP/2.0 200 Ok\r\nVia: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK-o1\r\n"
               "From: <sip:carol@example.test>;tag=c1\r\nTo: <sip:alice@10.0.0.2>;tag=a2\r\n"
               "Call-ID: other-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
               "udp", "192.0.2.9");
    ASSERT_EQ(agent().received_packets.size(), 2);
    ASSERT_EQ(agent().pending_packets.size(), 2);

    struct moment {
        int advance_ms;
        int received;
        int pending;
    } const moments[] = {
        {21999, 2, 2},  // 31.999 s
        {1, 1, 2},      // 32 s: the INVITE is forgotten
        {9999, 1, 2},   // 41.999 s
        {1, 0, 2},      // 42 s: the OPTIONS too
        {17999, 0, 2},  // 59.999 s
        {1, 0, 1},      // 60 s: the 486 ends
        {9999, 0, 1},   // 69.999 s
        {1, 0, 0},      // 70 s: the 200 ends
    };
    int at = 10000;
    for (const moment& m : moments) {
        advance(m.advance_ms);
        at += m.advance_ms;
        EXPECT_EQ(agent().received_packets.size(), m.received) << "at " << at << " ms";
        EXPECT_EQ(agent().pending_packets.size(), m.pending) << "at " << at << " ms";
    }
}

TEST_F(Transactions, AnAnswerOverUdpKeepsOnlyItsTextAndStillServesTheTransaction) {
    // The INVITE's text, held here only: once answered, the phone keeps no
    // part of it (the answer's record holds a text of its own).
    const str request = to_str(invite_text);
    current_phone = phones.begin();
    sip_packet matched;
    ASSERT_EQ(agent().check_received_packet(received_from(request), str("udp"), matched), 0);
    {
        sip_packet answer = agent().make_response(received_from(request), str("SIP/2.0 486 Busy Here"));
        answer.to.tag = "a9";
        answer.to.update_text();
        send_packet(agent(), answer);
        take();
    }
    ASSERT_EQ(sip_sent.size(), 1u);
    ASSERT_EQ(agent().pending_packets.size(), 1);
    const pending_packet& kept = agent().pending_packets.front();
    EXPECT_FALSE(kept.sent) << "no parsed message is kept";
    EXPECT_EQ(kept.last_text.storage()->capacity, kept.last_text.length()) << "the text is kept at its own size";
    EXPECT_EQ(kept.mark.top_via().storage(), kept.last_text.storage()) << "what is compared are pieces of the text";
    EXPECT_EQ(request.storage()->count, 1) << "nothing holds the request's text";

    // Retransmitted at T1 and 2 x T1, as a final answer to an INVITE is,
    // and every send logged as the first one was.
    advance(500);
    advance(1000);
    ASSERT_EQ(sip_sent.size(), 3u);
    EXPECT_EQ(sip_sent[1].text, sip_sent[0].text);
    EXPECT_EQ(test_support::log_lines_with("Send Packet 486"), 3);
    // A repetition of the INVITE gets the same text again.
    receive_invite();
    ASSERT_EQ(sip_sent.size(), 4u);
    EXPECT_EQ(sip_sent[3].text, sip_sent[0].text);
    EXPECT_EQ(fresh, 0);
    // The ACK stops the retransmissions.
    ASSERT_EQ(agent().check_received_packet(
                  received_from(to_str("ACK sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-"
                                    "peer1\r\nFrom: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>;tag=a9\r\n"
                                    "Call-ID: in-7\r\nCSeq: 3 ACK\r\nContent-Length: 0\r\n\r\n")),
                  str("udp"), matched),
              0);
    advance(20000);
    EXPECT_EQ(sip_sent.size(), 4u);
}

TEST_F(Transactions, APrackStopsOnlyTheAnswerOfItsToTag) {
    receive_invite();
    answer_invite(183);  // To tag a9, kept as text only
    const auto prack = [&](const char* branch, const char* to, const char* host = "192.0.2.8") {
        sip_packet matched;
        agent().check_received_packet(
            received_from(to_str(std::string("PRACK sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=") +
                              branch + "\r\nFrom: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>" + to +
                              "\r\nCall-ID: in-7\r\nCSeq: 4 PRACK\r\nContent-Length: 0\r\n\r\n"),
                          "udp", host),
            str("udp"), matched);
    };
    prack("z9hG4bK-p1", ";tag=other");
    prack("z9hG4bK-p3", "", "198.51.100.71");
    advance(500);
    ASSERT_EQ(sip_sent.size(), 2u)
        << "another dialog's PRACK, or another host's that names no dialog, leaves the answer retransmitting";
    prack("z9hG4bK-p2", ";tag=A9");
    advance(10000);
    EXPECT_EQ(sip_sent.size(), 2u);
}

TEST_F(Transactions, OneCallIdHoldsABoundedNumberOfAnswersEachFoundForItsOwnRequest) {
    // OPTIONS of one Call-ID and CSeq, each of its own branch, all answered:
    // two more than one Call-ID may keep.
    const auto options = [](int n, const std::string& call_id = "one-call") {
        return to_str("OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-n" +
                      std::to_string(n) + "\r\nFrom: <sip:bob@example.test>;tag=b1\r\nTo: <sip:alice@10.0.0.2>\r\n"
                      "Call-ID: " + call_id + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    };
    const int count = max_pending_per_call + 2;
    current_phone = phones.begin();
    // The answer to another Call-ID, older than all of them.
    agent().receive_packet(options(0, "other-call"), str("udp"), str("192.0.2.8"), 5060);
    take();
    ASSERT_EQ(sip_sent.size(), 1u);
    sip_sent.clear();
    set_log_level(3);  // the ring keeps the lines of the bound
    for (int n = 0; n < count; n++) {
        agent().receive_packet(options(n), str("udp"), str("192.0.2.8"), 5060);
        take();
    }
    set_log_level(9);
    ASSERT_EQ(sip_sent.size(), static_cast<size_t>(count));
    EXPECT_EQ(agent().pending_with_call(str("ONE-CALL")).size(), static_cast<size_t>(max_pending_per_call));
    // Two gave way at the same moment: one line, the other held back.
    EXPECT_EQ(test_support::log_lines_with("Too many pending packets of Call-ID one-call"), 1);

    // A repetition gets the answer to itself again, while it is kept.
    const struct {
        int n;
        bool answered_again;
    } rows[] = {{0, false}, {1, false}, {2, true}, {count / 2, true}, {count - 1, true}};
    for (const auto& r : rows) {
        const size_t before = sip_sent.size();
        agent().receive_packet(options(r.n), str("udp"), str("192.0.2.8"), 5060);
        take();
        ASSERT_EQ(sip_sent.size(), before + (r.answered_again ? 1 : 0)) << r.n;
        if (r.answered_again) { EXPECT_EQ(sip_sent.back().text, sip_sent[static_cast<size_t>(r.n)].text) << r.n; }
    }
    // The other Call-ID's answer, though older, is not touched by the bound.
    EXPECT_EQ(agent().pending_with_call(str("other-call")).size(), 1u);
    EXPECT_EQ(agent().pending_packets.size(), max_pending_per_call + 1);
}

// A request without Via belongs to no transaction: the filter never takes it
// for a repetition, so it keeps none of them, and identical ones sent again
// and again are not compared with each other.
TEST_F(Transactions, RequestsWithoutViaAreNotKept) {
    const str without_via = to_str("OPTIONS sip:alice@10.0.0.2 SIP/2.0\r\nFrom: <sip:bob@example.test>;tag=b1\r\n"
                                   "To: <sip:alice@10.0.0.2>\r\nCall-ID: no-via\r\nCSeq: 1 OPTIONS\r\n"
                                   "Content-Length: 0\r\n\r\n");
    current_phone = phones.begin();
    for (int n = 0; n < 50; n++) {
        sip_packet matched;
        EXPECT_EQ(agent().check_received_packet(sip_packet(without_via), str("udp"), matched), 0) << n;
    }
    EXPECT_EQ(agent().received_packets.size(), 0u);
    // One line for each: compared with each other, they would log one for
    // every pair.
    EXPECT_EQ(test_support::log_lines_with("Message without via!"), 50);
    // A request with its Via still is.
    receive_invite();
    EXPECT_EQ(agent().received_packets.size(), 1u);
}

// A response's branch is read as every Via parameter is, past an empty item:
// answers that differ only in a branch behind ";;" are two answers, and a
// copy of one is its repetition.
TEST_F(Transactions, AResponsesBranchBehindAnEmptyItemTellsItsTransaction) {
    current_phone = phones.begin();
    const auto response = [](const char* branch) {
        return sip_packet(to_str(std::string("SIP/2.0 200 Ok\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;;branch=") + branch +
                                 "\r\nFrom: <sip:alice@10.0.0.2>;tag=a1\r\nTo: <sip:bob@example.test>;tag=b1\r\n"
                                 "Call-ID: out-9\r\nCSeq: 2 OPTIONS\r\nContent-Length: 0\r\n\r\n"));
    };
    int repeated = 0;
    for (const char* branch : {"z9hG4bK-one", "z9hG4bK-two", "z9hG4bK-one"}) {
        sip_packet matched;
        repeated += agent().check_received_packet(response(branch), str("udp"), matched);
    }
    EXPECT_EQ(repeated, 1) << "only the copy of the first answer repeats it";
}

// A record that is not under its Call-ID in the index (never entered there)
// is erased without taking another record's entry with it.
TEST_F(Transactions, ARecordMissingFromItsCallIdIsErasedAlone) {
    current_phone = phones.begin();
    pending_packet kept;
    kept.id = 900001;
    agent().add_pending(std::move(kept), str("same-call"));
    pending_packet stray;
    stray.id = 900002;
    stray.call_id = str("same-call");
    agent().erase_pending(agent().pending_packets.push_front(std::move(stray)));
    const std::vector<pending_packet*> left = agent().pending_with_call(str("same-call"));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->id, 900001);
    EXPECT_EQ(test_support::log_lines_with("sip::erase_pending: packet 900002 is not under its Call-ID"), 1);
}
