// The cost of a peer's SDP offer: parsing it and choosing a codec for offers
// of 10, 1,000 and 3,000 formats, and a whole INVITE through the phone's
// intake up to its 488 (a 1 KB INVITE beside a 59 KB one of 3,000 formats
// and 1,800 rtpmap lines, none of them a codec of the phone). The cost per
// format should stay the same as the offer grows.
#include <benchmark/benchmark.h>

#include <string>

#include "app/tables/setting_ids.h"
#include "bench_phone.h"
#include "sip/calls/sip_agent.h"

namespace {

str as_str(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

// An offer of `formats` dynamic payload types, the first `mapped` of them
// with an rtpmap line naming a codec the phone does not have.
std::string offer(int formats, int mapped) {
    std::string m = "m=audio 4000 RTP/AVP";
    std::string lines;
    for (int i = 0; i < formats; i++) {
        const std::string type = std::to_string(200 + i);
        m += " " + type;
        if (i < mapped) lines += "a=rtpmap:" + type + " X" + type + "/8000\r\n";
    }
    return "v=0\r\no=bob 1 1 IN IP4 192.0.2.8\r\ns=-\r\nc=IN IP4 192.0.2.8\r\nt=0 0\r\n" + m + "\r\n" + lines +
           "a=ptime:20\r\n";
}

std::string invite(int n, const std::string& body) {
    const std::string id = std::to_string(n);
    return "INVITE sip:alice@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.8:5060;branch=z9hG4bK-s" + id +
           "\r\nFrom: <sip:bob@example.test>;tag=b" + id + "\r\nTo: <sip:alice@10.0.0.2>\r\nCall-ID: s" + id +
           "@bench\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContact: <sip:bob@192.0.2.8>\r\n"
           "Allow: INVITE, ACK, CANCEL, BYE, REFER, OPTIONS, NOTIFY, SUBSCRIBE, PRACK, MESSAGE, INFO, UPDATE\r\n"
           "Supported: replaces, timer, 100rel\r\nSession-Expires: 1800\r\nUser-Agent: bench caller 1.0\r\n"
           "P-Asserted-Identity: \"Bob Example\" <sip:bob@example.test>\r\n"
           "Record-Route: <sip:proxy.example.test;lr>\r\n"
           "Content-Type: application/sdp\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the phone wrote to the daemon since the last call.
std::string written(int daemon) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(daemon, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

void bm_negotiate(benchmark::State& state) {
    bench_phone b;
    current_phone = phones.begin();
    sip_agent& agent = b.the_phone().agent;
    const int formats = static_cast<int>(state.range(0));
    const str text = as_str(offer(formats, formats * 3 / 5));
    sip_connection call;
    call.line = 0;
    for (auto _ : state) {
        const sdp_session session(text);
        benchmark::DoNotOptimize(agent.negotiate_codecs(*session.media.begin(), call));
    }
    current_phone = list_phonep::iterator();
    state.counters["bytes"] = text.length();
    state.SetItemsProcessed(state.iterations() * formats);
}

void bm_invite_intake(benchmark::State& state) {
    bench_phone b;
    current_phone = phones.begin();
    sip_agent& agent = b.the_phone().agent;
    const int formats = static_cast<int>(state.range(0));
    const std::string body = offer(formats, formats * 3 / 5);
    settings_store& settings = b.the_phone().settings;
    settings.set(setting_id::ip_adr, str("10.0.0.2"), true);
    settings.set_indexed(setting_id::user_name, 1, str("alice"), true);
    settings.set_indexed(setting_id::user_host, 1, str("10.0.0.2"), true);
    written(b.daemon());
    agent.receive_packet(as_str(invite(0, body)), str("udp"), str("192.0.2.8"), 5060);
    if (written(b.daemon()).find("488 Not Acceptable Here") == std::string::npos)
        state.SkipWithError("the phone did not answer 488");
    int n = 1;
    double bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const str text = as_str(invite(n++, body));
        bytes = text.length();
        state.ResumeTiming();
        agent.receive_packet(text, str("udp"), str("192.0.2.8"), 5060);
        state.PauseTiming();
        written(b.daemon());
        state.ResumeTiming();
    }
    current_phone = list_phonep::iterator();
    state.counters["bytes"] = bytes;
}

}  // namespace

BENCHMARK(bm_negotiate)->Arg(10)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);
// 10 formats make a 1 KB INVITE, 3,000 formats a 59 KB one.
BENCHMARK(bm_invite_intake)->Arg(10)->Arg(3000)->Unit(benchmark::kMicrosecond)->Iterations(100);

BENCHMARK_MAIN();
