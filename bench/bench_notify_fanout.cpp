// NOTIFY fan-out of the dialog event package: one state change of a call
// watched by 50 parties sends 50 dialog-info NOTIFYs (document, request,
// transaction, LPCP tunnel message). Reports the time per state change and
// the bytes the phone writes to the daemon for it; a second figure builds
// only the documents, and a third builds and prints the 50 NOTIFY requests
// of one change with our message model beside libosip2 (when installed).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>

#include "app/tables/setting_ids.h"
#include "bench_phone.h"
#include "sip/calls/sip_agent.h"

#ifdef HAVE_OSIP2
#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>
#endif

namespace {

// Sets both the number of subscriptions that watched_call creates and the divisor of the
// per-message averages. The 50 in the benchmark names is written by hand, so a new value here
// needs new names too.
constexpr int watchers = 50;

// Bytes the phone has written to the daemon since the last call.
size_t written(int daemon) {
    char buffer[65536];
    size_t total = 0;
    for (;;) {
        // MSG_DONTWAIT makes recv return -1 once the socket is empty, so the loop ends there
        // instead of waiting for more. A closed connection, which gives 0, ends it as well.
        const ssize_t n = recv(daemon, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    return total;
}

// Gives the phone of b an identity, its watchers and one outgoing call to report on. It leaves
// current_phone set, which the benchmarks clear again at their end. The reference returned is to
// the entry in the agent's connections, not to the local call, so it must not be used after b is
// gone.
sip_connection& watched_call(bench_phone& b) {
    current_phone = phones.begin();
    settings_store& settings = b.the_phone().settings;
    settings.set(setting_id::ip_adr, str("10.0.0.2"), true);
    settings.set_indexed(setting_id::user_name, 1, str("alice"), true);
    settings.set_indexed(setting_id::user_host, 1, str("10.0.0.2"), true);
    sip_agent& agent = b.the_phone().agent;
    for (int i = 0; i < watchers; i++) {
        dialog_watcher w;
        w.id = 1000 + i;
        w.call_id = str("watch-") + str(i, 0) + "@bench";
        w.line = 0;
        w.local = sip_address(str("<sip:alice@10.0.0.2>;tag=n") + str(i, 0));
        w.remote = sip_address(str("<sip:w") + str(i, 0) + "@192.0.2.9>;tag=w" + str(i, 0));
        w.remote_target = sip_address(str("<sip:w") + str(i, 0) + "@192.0.2.9:" + str(5062 + i, 0) + ">");
        w.is_new = 0;
        agent.dialog_subscriptions.push_front(w);
    }
    sip_connection call;
    call.name = "c1";
    call.line = 0;
    call.call_id = "call-1@bench";
    call.outgoing = 1;
    call.local_address = sip_address(str("\"Alice\" <sip:alice@10.0.0.2>;tag=a1"));
    call.remote_address = sip_address(str("\"Bob\" <sip:bob@example.test>;tag=b1"));
    call.remote_target = sip_address(str("<sip:bob@192.0.2.8>"));
    return *agent.connections.push_front(call);
}

void bm_state_change_to_50_watchers(benchmark::State& state) {
    bench_phone b;
    sip_connection& call = watched_call(b);
    sip_agent& agent = b.the_phone().agent;
    // Throws away what the setup has written, so that the byte count starts with the first state
    // change.
    written(b.daemon());
    size_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        // The state alternates, early for even n and confirmed for odd n, so that no call repeats
        // the state of the one before it.
        agent.dialog_state_change(call, n++ % 2 ? dialog_confirmed : dialog_early);
        // Reading the socket is the daemon's work and stays out of the time. It is done after
        // every change so that unread NOTIFYs do not pile up in the socket buffer.
        state.PauseTiming();
        bytes += written(b.daemon());
        state.ResumeTiming();
    }
    state.counters["notifies"] = watchers;
    state.counters["bytes_per_change"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * watchers);
    // current_phone is global and outlives b, so it is cleared before b takes its phone off the
    // list.
    current_phone = list_phonep::iterator();
}

void bm_documents_only(benchmark::State& state) {
    bench_phone b;
    sip_connection& call = watched_call(b);
    sip_agent& agent = b.the_phone().agent;
    size_t bytes = 0;
    // One iteration builds the element once per watcher, so the time compares directly with that
    // of a whole state change, while element_bytes is the average for a single element.
    for (auto _ : state)
        for (int i = 0; i < watchers; i++) bytes += static_cast<size_t>(agent.dialog_info_dialog(call).length());
    state.counters["element_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * watchers);
    state.SetItemsProcessed(state.iterations() * watchers);
    current_phone = list_phonep::iterator();
}

// The NOTIFY to watcher i as the sender builds it, without sending.
sip_packet notify_of(int i, const str& body) {
    const str n(i, 0);
    sip_packet request(1, sip_address(str("<sip:alice@10.0.0.2>;tag=n") + n),
                       sip_address(str("<sip:w") + n + "@192.0.2.9>;tag=w" + n), str("watch-") + n + "@bench",
                       str(i + 2, 0), str("NOTIFY"));
    request.uri = str("sip:w") + n + "@192.0.2.9:" + str(5062 + i, 0);
    request.via.push_back(str("SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-") + n);
    // "o" is SIP's compact form of the header name Event.
    request.set_header(str("Event"), str("o"), str("dialog"));
    request.contact.push_back(sip_address(str("<sip:alice@10.0.0.2:5060;line=abcdefgh>")));
    request.content_type = "application/dialog-info+xml";
    request.body = body;
    return request;
}

str one_document(bench_phone& b, sip_connection& call) {
    // Wraps the call's dialog element in a root with a fixed version, so one body can serve all
    // the requests of a run.
    return str("<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" "
               "state=\"full\" entity=\"sip:alice@10.0.0.2\">") +
           b.the_phone().agent.dialog_info_dialog(call) + "</dialog-info>\n";
}

void bm_ours_build_and_print_50(benchmark::State& state) {
    bench_phone b;
    sip_connection& call = watched_call(b);
    // Built once ahead of the loop: the time covers assembling and printing the requests, not
    // producing the document.
    const str body = one_document(b, call);
    size_t bytes = 0;
    for (auto _ : state)
        for (int i = 0; i < watchers; i++) bytes += static_cast<size_t>(notify_of(i, body).print().length());
    state.counters["message_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * watchers);
    state.SetItemsProcessed(state.iterations() * watchers);
    current_phone = list_phonep::iterator();
}

#ifdef HAVE_OSIP2
void bm_osip_build_and_print_50(benchmark::State& state) {
    bench_phone b;
    sip_connection& call = watched_call(b);
    const str document = one_document(b, call);
    // A copy made before timing starts, since osip_message_set_body wants a pointer and a length.
    const std::string body(document.data(), static_cast<size_t>(document.length()));
    size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < watchers; i++) {
            const std::string n = std::to_string(i);
            osip_message_t* m = nullptr;
            osip_message_init(&m);
            // The message takes over the strings given as method and version, and frees them
            // itself; hence the osip_strdup copies in place of literals.
            osip_message_set_method(m, osip_strdup("NOTIFY"));
            osip_message_set_version(m, osip_strdup("SIP/2.0"));
            osip_uri_t* uri = nullptr;
            osip_uri_init(&uri);
            osip_uri_parse(uri, ("sip:w" + n + "@192.0.2.9:" + std::to_string(5062 + i)).c_str());
            // From here the message owns the parsed URI, and osip_message_free releases it with
            // the rest.
            osip_message_set_uri(m, uri);
            osip_message_set_via(m, ("SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-" + n).c_str());
            osip_message_set_from(m, ("<sip:alice@10.0.0.2>;tag=n" + n).c_str());
            osip_message_set_to(m, ("<sip:w" + n + "@192.0.2.9>;tag=w" + n).c_str());
            osip_message_set_call_id(m, ("watch-" + n + "@bench").c_str());
            osip_message_set_cseq(m, (std::to_string(i + 2) + " NOTIFY").c_str());
            osip_message_set_max_forwards(m, "70");
            osip_message_set_contact(m, "<sip:alice@10.0.0.2:5060;line=abcdefgh>");
            osip_message_set_header(m, "Event", "dialog");
            osip_message_set_content_type(m, "application/dialog-info+xml");
            osip_message_set_body(m, body.data(), body.size());
            char* out = nullptr;
            size_t length = 0;
            // Allocates the printed text, which belongs to the caller and is released separately
            // from the message.
            osip_message_to_str(m, &out, &length);
            bytes += length;
            osip_free(out);
            osip_message_free(m);
        }
    }
    state.counters["message_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * watchers);
    state.SetItemsProcessed(state.iterations() * watchers);
    current_phone = list_phonep::iterator();
}
#endif

}  // namespace

// The pending transactions stay bounded (the oldest give way), so the
// figure holds for as many changes as run.
BENCHMARK(bm_state_change_to_50_watchers)->Iterations(400)->Unit(benchmark::kMicrosecond);
// With no NOTIFYs sent, no transactions build up, so the library is left to choose the iteration
// count here and below.
BENCHMARK(bm_documents_only)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_ours_build_and_print_50)->Unit(benchmark::kMicrosecond);
#ifdef HAVE_OSIP2
BENCHMARK(bm_osip_build_and_print_50)->Unit(benchmark::kMicrosecond);
#endif

// Written out instead of BENCHMARK_MAIN because libosip2's parser has to be initialised before the
// first benchmark uses it.
int main(int argc, char** argv) {
#ifdef HAVE_OSIP2
    parser_init();
#endif
    // Initialize removes the flags it knows from argv, so whatever remains is reported as
    // unrecognised and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
