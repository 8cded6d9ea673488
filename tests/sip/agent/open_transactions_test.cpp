// A request of the phone's own whose transaction is still open when its
// record's lifetime (60 s) is over: the record stays until the transaction
// ends 64 x T1 after the first send, over UDP as over TCP, and the owner
// then gets its local failure answer once, whether T1 puts that end before
// the lifetime or after it.
#include <string>
#include <vector>

#include "tunnel_fixture.h"

using namespace agent_test;

namespace {

class OpenTransactions : public tunnel_fixture {
protected:
    // The phone's OPTIONS of that Call-ID over `transport` to 192.0.2.20,
    // which answers it 100 when `trying`; returns the request as sent.
    std::string start(const std::string& transport, const std::string& call_id, bool trying) {
        if (transport == "udp") {
            std::string text = request("OPTIONS", "sip:bob@192.0.2.20");
            text.replace(text.find("call-1@10.0.0.2"), 15, call_id);
            sip_sent.clear();
            send(text, "udp 192.0.2.20 5060");
            if (sip_sent.empty()) return std::string();
            const std::string sent = sip_sent.back().text;
            if (trying) deliver(answer_to(sent, 100, ""), "192.0.2.20");
            return sent;
        }
        written("TUNNEL TCP PDU");
        others.clear();
        send_tcp("OPTIONS", call_id);
        // A tunnel left open by an earlier request carries it at once.
        const auto setups = written("TUNNEL TCP RSETUP");
        if (!setups.empty()) reply(std::stoi(setups.back().header("CSeq")), "200 Ok", "40200");
        const auto pdus = written("TUNNEL TCP PDU");
        if (pdus.empty()) return std::string();
        if (trying) tcp("PDU", pdus.back().header("Name"), answer_to(pdus.back().body, 100, ""));
        return pdus.back().body;
    }
    // The local failure answers of that Call-ID that reached the stack, by
    // status.
    std::vector<int> local_answers(const std::string& call_id) {
        std::vector<int> out;
        for (const received_message& r : received())
            if (r.message.is_local_answer() && r.message.status >= 200 && to_std(r.message.call_id) == call_id)
                out.push_back(r.message.status);
        return out;
    }
};

}  // namespace

TEST_F(OpenTransactions, TheOwnerHearsOnceWhenTheTransactionEndsBeforeOrAfterTheLifetime) {
    const struct row {
        const char* transport;
        int t1;
        bool trying;  // a 100 came, its final answer never does
        int status;   // of the local answer
    } rows[] = {
        {"udp", 500, true, 408},   {"udp", 1000, true, 408},  {"tcp", 500, true, 408},
        {"tcp", 1000, true, 408},  {"udp", 1000, false, 599}, {"tcp", 500, false, 598},
        {"tcp", 1000, false, 598},
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string call_id = "open-" + std::to_string(n++) + "@x";
        SCOPED_TRACE(std::string(r.transport) + " T1=" + std::to_string(r.t1) + (r.trying ? " 100" : " no answer"));
        set(setting_id::sip_retry_t1, std::to_string(r.t1).c_str());
        const std::string sent = start(r.transport, call_id, r.trying);
        ASSERT_FALSE(sent.empty());
        const int64_t end = 64LL * r.t1;
        // Over UDP without any answer the retransmissions end at 63 x T1.
        const int64_t before = r.transport == std::string("udp") && !r.trying ? 63LL * r.t1 : end;
        advance(before - 100);
        EXPECT_TRUE(local_answers(call_id).empty()) << "before the transaction's end";
        advance(100 + 1000);
        EXPECT_EQ(local_answers(call_id), std::vector<int>{r.status}) << "at the transaction's end";
        EXPECT_TRUE(agent().pending_with_call(to_str(call_id)).empty()) << "the record is gone";
        advance(200000);
        EXPECT_EQ(local_answers(call_id), std::vector<int>{r.status}) << "once";
    }
}
