// SIP message parse and print beside libosip2 on the same messages: a 1 KB
// INVITE with SDP, a 200 OK, a REGISTER with credentials, and answers whose
// Contact header lists 10, 100 and 1,000 bindings. Prints the
// microseconds per message of both and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sip/message/sdp_session.h"
#include "sip/message/sip_packet.h"

#ifdef HAVE_OSIP2
#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>
#endif

namespace {

// Content-Length has to equal the SDP's size in bytes with both characters of each line end
// counted: the lines from "v=0" to "a=sendrecv" add up to 346. Whoever edits an SDP line must
// change that number too.
const std::string invite_text =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "Via: SIP/2.0/UDP proxy.atlanta.example.com:5060;branch=z9hG4bK-524287-1---c4ba7c1e4b43c14c\r\n"
    "Record-Route: <sip:proxy.atlanta.example.com;lr>\r\n"
    "Max-Forwards: 69\r\n"
    "To: \"Bob\" <sip:bob@biloxi.example.com>\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.101:5060;transport=udp;line=k3v9q0xz>\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, REFER, OPTIONS, NOTIFY, SUBSCRIBE, PRACK, MESSAGE, INFO\r\n"
    "Supported: replaces, 100rel, timer, gruu\r\n"
    "User-Agent: bench-phone/1.0\r\n"
    "Session-Expires: 1800;refresher=uac\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 346\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 pc33.atlanta.example.com\r\n"
    "s=call\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/AVP 0 8 9 18 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=x-ssrc:3b1d6a47\r\n"
    "a=sendrecv\r\n";

const std::string ok_text =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;received=192.0.2.101;rport=5060\r\n"
    "Record-Route: <sip:proxy.atlanta.example.com;lr>\r\n"
    "To: \"Bob\" <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.4:5060>\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

const std::string register_text =
    "REGISTER sip:registrar.biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP bobspc.biloxi.example.com:5060;branch=z9hG4bKnashds7;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: \"Bob\" <sip:bob@biloxi.example.com>\r\n"
    "From: \"Bob\" <sip:bob@biloxi.example.com>;tag=a73kszlfl\r\n"
    "Call-ID: 1j9FpLxk3uxtm8tn@biloxi.example.com\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Contact: <sip:bob@192.0.2.4:5060;line=k3v9q0xz>;expires=3600;q=1.0\r\n"
    "Authorization: Digest username=\"bob\", realm=\"biloxi.example.com\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"sip:registrar.biloxi.example.com\", "
    "response=\"245f23415f11432b3434341c022\", algorithm=MD5, opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
    "Expires: 3600\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// A 200 to a REGISTER whose one Contact header lists n bindings, separated
// by commas: the cost of the address list should grow with n, not n².
std::string contacts_text(int n) {
    std::string list;
    for (int i = 0; i < n; i++) {
        // The separator goes before every binding except the first, so n bindings are joined by n
        // - 1 commas and the list neither starts nor ends with one; n = 0 would leave the header
        // value empty.
        if (i) list += ", ";
        list += "\"Desk " + std::to_string(i) + "\" <sip:user" + std::to_string(i) + "@192.0.2." +
                std::to_string(i % 250 + 1) + ":5060;transport=udp>;expires=3600";
    }
    return "SIP/2.0 200 OK\r\n"
           "Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bKnashds7;rport=5060\r\n"
           "To: <sip:bob@biloxi.example.com>;tag=r1\r\n"
           "From: <sip:bob@biloxi.example.com>;tag=a73kszlfl\r\n"
           "Call-ID: 1j9FpLxk3uxtm8tn@biloxi.example.com\r\n"
           "CSeq: 2 REGISTER\r\n"
           "Contact: " + list + "\r\n"
           "Content-Length: 0\r\n\r\n";
}
const std::string contacts_10 = contacts_text(10);
const std::string contacts_100 = contacts_text(100);
const std::string contacts_1000 = contacts_text(1000);

// The text is held by pointer, so it must outlive the benchmark runs; the strings used below are
// constants of this namespace and last until the program ends.
struct message {
    const char* name;
    const std::string* text;
};
// The name becomes the middle part of the benchmark's name and so of the row in the summary. A
// message added here is checked in main and registered for every operation without further
// changes.
const message messages[] = {{"invite_sdp", &invite_text},     {"ok_200", &ok_text},
                            {"register_auth", &register_text}, {"contacts_10", &contacts_10},
                            {"contacts_100", &contacts_100},   {"contacts_1000", &contacts_1000}};

str as_str(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

// ---- ours ----------------------------------------------------------------

void ours_parse(benchmark::State& state, const std::string* text) {
    // The str is made once before the loop, so the measured time is that of building and
    // destroying the packet, not of wrapping the text.
    const str input = as_str(*text);
    for (auto _ : state) {
        sip_packet p(input);
        benchmark::DoNotOptimize(p.malformed);
    }
}

void ours_print(benchmark::State& state, const std::string* text) {
    // Parsed a single time outside the loop; the packet is const, and each iteration pays for
    // print() and the release of its result alone.
    const sip_packet p(as_str(*text));
    for (auto _ : state) benchmark::DoNotOptimize(p.print());
}

void ours_parse_print(benchmark::State& state, const std::string* text) {
    const str input = as_str(*text);
    for (auto _ : state) {
        sip_packet p(input);
        benchmark::DoNotOptimize(p.print());
    }
}

#ifdef HAVE_OSIP2
// ---- libosip2 ----------------------------------------------------------------

void osip_parse(benchmark::State& state, const std::string* text) {
    // Allocating and freeing the message belong to the measured time, as the packet's constructor
    // and destructor do in ours_parse.
    for (auto _ : state) {
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        benchmark::DoNotOptimize(osip_message_parse(m, text->data(), text->size()));
        osip_message_free(m);
    }
}

// The message is rebuilt from its fields every time, as ours is.
void osip_print(benchmark::State& state, const std::string* text) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_parse(m, text->data(), text->size());
    for (auto _ : state) {
        char* out = nullptr;
        size_t length = 0;
        // libosip2 keeps the text it has built inside the message. Without this call the
        // iterations after the first would time a copy of that text instead of a rebuild.
        osip_message_force_update(m);
        osip_message_to_str(m, &out, &length);
        benchmark::DoNotOptimize(out);
        // osip_message_to_str allocates the text and hands it to the caller, so it is released in
        // every iteration, with the library's own function.
        osip_free(out);
    }
    osip_message_free(m);
}

void osip_parse_print(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        osip_message_parse(m, text->data(), text->size());
        char* out = nullptr;
        size_t length = 0;
        // No forced update is needed here, unlike in osip_print: the message is new in each
        // iteration and holds no text built earlier.
        osip_message_to_str(m, &out, &length);
        benchmark::DoNotOptimize(out);
        osip_free(out);
        osip_message_free(m);
    }
}
#endif

void register_all() {
    // One row per operation, with both functions taking the same arguments so that they can run on
    // the same text. A null osip means that there is no counterpart to register.
    struct operation {
        const char* name;
        void (*ours)(benchmark::State&, const std::string*);
        void (*osip)(benchmark::State&, const std::string*);
    };
    const operation operations[] = {
#ifdef HAVE_OSIP2
        {"parse", ours_parse, osip_parse},
        {"print", ours_print, osip_print},
        {"parse+print", ours_parse_print, osip_parse_print},
#else
        {"parse", ours_parse, nullptr},
        {"print", ours_print, nullptr},
        {"parse+print", ours_parse_print, nullptr},
#endif
    };
    for (const operation& o : operations) {
        for (const message& m : messages) {
            // ReportRuns takes these names apart again at the last slash, so the implementation
            // must stay the last part: "parse" and "ok_200" give "parse/ok_200/ours" and
            // "parse/ok_200/osip".
            const std::string base = std::string(o.name) + "/" + m.name;
            benchmark::RegisterBenchmark((base + "/ours").c_str(), o.ours, m.text);
            if (o.osip) benchmark::RegisterBenchmark((base + "/osip").c_str(), o.osip, m.text);
        }
    }
}

// The console report as usual, and the time per message of every run kept
// by operation, message and implementation for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregates such as the mean over repetitions are left out, as are failed runs; a run
            // with no iterations would divide by zero below.
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            // Names look like "parse/invite_sdp/ours".
            const std::string name = run.benchmark_name();
            // The last slash separates the implementation from the rest: "parse/invite_sdp/ours"
            // is stored under "parse/invite_sdp" and then "ours".
            const size_t cut = name.rfind('/');
            if (cut == std::string::npos) continue;
            // The accumulated time covers all iterations of the run, in seconds: 0.5 s over
            // 100,000 iterations is 0.000005 s, stored as 5 microseconds. With repetitions the
            // last run overwrites the earlier ones.
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            figures[name.substr(0, cut)][name.substr(cut + 1)] = seconds * 1e6;
        }
    }

    // Call it after the benchmarks have run, since it prints what ReportRuns has stored. The rows
    // come in the map's text order, not in that of registration: "parse+print/..." stands before
    // "parse/..." because '+' sorts before '/'.
    void print_summary() const {
        std::printf("\n%-28s %12s %12s %8s\n", "operation / message", "ours us", "osip us", "ratio");
        for (const auto& row : figures) {
            const auto ours = row.second.find("ours");
            const auto osip = row.second.find("osip");
            // A filter on the command line can leave out our run; the time then shows as 0.000,
            // and the test for a > 0 below prints a ratio of 0.00 instead of dividing by zero.
            const double a = ours != row.second.end() ? ours->second : 0;
            // Without a figure for libosip2, because it was not built in or its run was filtered
            // out, the row shows dashes.
            if (osip == row.second.end()) {
                std::printf("%-28s %12.3f %12s %8s\n", row.first.c_str(), a, "-", "-");
                continue;
            }
            // With 2 microseconds for ours and 5 for libosip2 the ratio is 2.50.
            std::printf("%-28s %12.3f %12.3f %8.2f\n", row.first.c_str(), a, osip->second,
                        a > 0 ? osip->second / a : 0.0);
        }
        std::printf("microseconds per message; ratio = osip / ours (above 1: ours is faster)\n");
    }

private:
    // Outer key: operation and message; inner key: "ours" or "osip".
    std::map<std::string, std::map<std::string, double>> figures;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef HAVE_OSIP2
    // Sets up libosip2's parser and must come before the first osip_message_parse.
    parser_init();
#endif
    // The messages must read as they are meant to before anything is timed.
    for (const message& m : messages) {
        const sip_packet p(as_str(*m.text));
        // One malformed text ends the program before any benchmark is registered, so no figures
        // appear for a message that our parser rejects.
        if (p.malformed) {
            std::fprintf(stderr, "benchmark message %s does not parse cleanly\n", m.name);
            return 1;
        }
    }
    // Initialize takes the options it knows out of argv; what is left after it is unknown, and the
    // next line reports it and stops.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    summary_reporter reporter;
    // The reporter passed here takes the place of the default console output, which is why
    // summary_reporter calls its base class to print the usual report.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
