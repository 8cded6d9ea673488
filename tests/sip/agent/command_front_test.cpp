// Hold and resume by the command front on an answered incoming call: the
// requests to the daemon's media in their order and the re-INVITEs, with and
// without music on hold, on the conference channel too.
#include "agent_fixture.h"

using namespace agent_test;

namespace {

const std::string offer =
    "v=0\r\no=bob 1 1 IN IP4 192.0.2.8\r\ns=-\r\nc=IN IP4 192.0.2.8\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

class CommandFront : public agent_fixture {
protected:
    // Leaves each test with an answered call named "c". ACKS moves the ringing call from the name
    // "-2" to "c", ACCEPT answers it and the peer's ACK completes the INVITE. The tag is the
    // phone's own, read from the new record because the peer's later requests must carry it.
    void SetUp() override {
        agent_fixture::SetUp();
        if (HasFatalFailure()) return;
        invite(1, offer);
        tag = to_std(agent().connections.begin()->local_address.tag);
        run("ACKS", "-2", "c");
        run("ACCEPT", "c");
        deliver(peer_request("ACK", "front@x", 1, "", tag, "z9hG4bK-ack1"));
        // What the setup sent is dropped, so that a test sees just the results of its own
        // commands.
        others.clear();
        sip_sent.clear();
    }
    // Without a To tag this starts a call; with the phone's tag it is a re-INVITE of that call.
    // The branch is made from the CSeq, so each new number is a new transaction.
    void invite(int cseq, const std::string& body, const std::string& to_tag = "") {
        std::string text = peer_request("INVITE", "front@x", cseq,
                                        "Contact: <sip:bob@192.0.2.8>\r\nContent-Type: application/sdp\r\n", to_tag,
                                        "z9hG4bK-f" + std::to_string(cseq));
        // "Content-Length: 0" is 17 characters long; the header must give the real size for the
        // body to be read.
        text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
        deliver(text + body);
    }
    void run(const char* word, const char* a1, const char* a2 = "") {
        agent().command(str(word), str(a1), str(a2), str(), str(), str(), str());
        take();
    }
    // The media requests written since the last look, without CSeq.
    std::vector<std::string> media() {
        std::vector<std::string> out;
        for (const lpcp_message& m : others) {
            const std::string line = m.line();
            if (line != "RTP RECV LPCP/1.1" && line != "RTP SEND LPCP/1.1" && line != "RTP END LPCP/1.1" &&
                line != "SPEAKER DTMF LPCP/1.1")
                continue;
            // The text is cut before CSeq, so that expectations need not know the running number
            // of the requests.
            out.push_back(m.head.substr(0, m.head.find("CSeq: ")));
        }
        others.clear();
        return out;
    }
    // Searches from the newest message back, so an earlier INVITE does not count. "none" means an
    // INVITE without a direction, the empty string that no INVITE was sent.
    std::string reinvite_direction() {
        for (auto it = sip_sent.rbegin(); it != sip_sent.rend(); ++it)
            if (it->text.compare(0, 7, "INVITE ") == 0) {
                for (const char* d : {"a=sendonly", "a=inactive", "a=sendrecv", "a=recvonly"})
                    if (it->text.find(d) != std::string::npos) return d;
                return "none";
            }
        return "";
    }
    std::string tag;
};

TEST_F(CommandFront, HoldStopsSendingThenReceivingAndReinvites) {
    run("HOLD", "c");
    // Comparing whole vectors checks the order too: sending ends before receiving.
    const std::vector<std::string> expected = {"RTP END LPCP/1.1\r\nChannel: RTP0\r\nDir: SEND\r\n",
                                               "RTP END LPCP/1.1\r\nChannel: RTP0\r\nDir: RECV\r\n"};
    EXPECT_EQ(media(), expected);
    EXPECT_EQ(reinvite_direction(), "a=sendonly");
    // No music-on-hold URI: no second call.
    EXPECT_EQ(sip_sent.size(), 1u);
    EXPECT_EQ(agent().find_connection(str("moh:c")), agent().connections.end());
}

TEST_F(CommandFront, HoldingACallThatHoldsUsMakesItInactive) {
    // The peer now just sends, so the phone just receives. Its own hold takes that away as well,
    // which leaves "a=inactive" instead of the "a=sendonly" of a plain hold.
    invite(2, offer.substr(0, offer.find("a=sendrecv")) + "a=sendonly\r\n", tag);
    deliver(peer_request("ACK", "front@x", 2, "", tag, "z9hG4bK-ack2"));
    others.clear();
    run("HOLD", "c");
    EXPECT_EQ(reinvite_direction(), "a=inactive");
}

TEST_F(CommandFront, ResumeOnTheConferenceChannelKeepsTheKeysOnChannelZero) {
    run("HOLD", "c", "music@192.0.2.20");
    bool music = false;
    for (const datagram& d : sip_sent) music = music || d.text.compare(0, 26, "INVITE sip:music@192.0.2.2") == 0;
    EXPECT_TRUE(music);
    // Reads away the requests of the hold, so that the next look shows the resume alone.
    media();
    const sip_connection& call = *agent().find_connection(str("c"));
    char ssrc[9];
    // Eight digits and the closing NUL fill the nine bytes. The value is taken before the resume,
    // so the expectation also proves that the stream keeps its SSRC.
    snprintf(ssrc, sizeof ssrc, "%08x", call.ssrc);
    run("TALKAGAIN", "c", "conference");
    // The part after the colon of host:port. The receive request names this port and the next one,
    // as in "10002 10003".
    const std::string port = to_std(call.local_media).substr(to_std(call.local_media).find(':') + 1);
    const std::vector<std::string> expected = {
        "RTP RECV LPCP/1.1\r\nChannel: RTP1\r\nPort: " + port + " " + std::to_string(std::stoi(port) + 1) + "\r\n",
        "RTP SEND LPCP/1.1\r\nChannel: RTP1\r\nRemote: 192.0.2.8:4000\r\nSymRTP: true\r\nFrame-Length: 20\r\n"
        "Type: 0\r\nSsrc: " + std::string(ssrc) + "\r\nSC: off\r\n",
        "SPEAKER DTMF LPCP/1.1\r\nChannel: RTP0\r\nPayload: 101\r\nIn-Band: off\r\nOut-Of-Band: on\r\n"};
    EXPECT_EQ(media(), expected);
    EXPECT_EQ(reinvite_direction(), "a=sendrecv");
    EXPECT_EQ(agent().find_connection(str("c"))->conference, 1);
}

// Lower-case hexadecimal of bytes.
std::string hex_of(const std::string& bytes) {
    std::string out;
    char two[3];
    // An unsigned byte is needed here: a negative char such as 0x80 would widen to ffffff80 and be
    // cut to "ff".
    for (unsigned char b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// A resumed SRTP call's streams go on under its keys: the peer's for the
// receive stream and the phone's own, as its answer gave it, for the send
// stream. Had the peer's key been unusable, the resumed call gets no media.
TEST_F(CommandFront, AResumedSrtpCallKeepsItsKeys) {
    set_indexed(setting_id::user_srtp, 1, "on");
    struct row {
        const char* what;
        const char* key_line;
        const char* key_header;  // empty: no media
    } rows[] = {
        {"a key with line ends, NUL, blank and tab", "k=base64:Cg0AIAlrZXkgb2YgdGhpcnR5IGJ5dGVzLgkgAA0K\r\n",
         "Key: 0a0d0020096b6579206f66207468697274792062797465732e0920000d0a\r\n"},
        {"a key of 29 bytes", "k=base64:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmM=\r\n", ""},
    };
    // The setup's INVITE had number 1. Both rows re-INVITE the same call, so the number must keep
    // rising.
    int cseq = 2;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string keyed = offer;
        // In SDP a k= line belongs before the a= lines of its media section.
        keyed.insert(keyed.find("a=rtpmap"), r.key_line);
        invite(cseq, keyed, tag);
        deliver(peer_request("ACK", "front@x", cseq, "", tag, "z9hG4bK-ack" + std::to_string(cseq)));
        cseq++;
        const sip_connection& call = *agent().find_connection(str("c"));
        ASSERT_EQ(call.srtp, 1);
        // Taken before the hold, so the resumed send stream is compared with the key that was in
        // use earlier; 30 bytes are what the Key header carries in hexadecimal.
        const std::string own = hex_of(to_std(call.local_sdp.key).substr(0, 30));
        run("HOLD", "c");
        media();
        run("TALKAGAIN", "c");
        const std::vector<std::string> got = media();
        ASSERT_FALSE(got.empty());
        if (*r.key_header) {
            ASSERT_EQ(got.size(), 3u);
            EXPECT_NE(got[0].find(r.key_header), std::string::npos) << got[0];
            EXPECT_NE(got[1].find("Key: " + own + "\r\n"), std::string::npos) << got[1];
        } else {
            // The END without a Dir line closes the whole channel, unlike the two that a hold
            // sends, one for each direction.
            EXPECT_EQ(got[0], "RTP END LPCP/1.1\r\nChannel: RTP0\r\n");
            for (const std::string& request : got) EXPECT_EQ(request.find("RTP SEND"), std::string::npos) << request;
        }
    }
}

}  // namespace
