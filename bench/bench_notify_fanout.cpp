// NOTIFY fan-out of the dialog event package: one state change of a call
// watched by 50 parties sends 50 dialog-info NOTIFYs (document, request,
// transaction, LPCP tunnel message). Reports the time per state change and
// the bytes the phone writes to the daemon for it; a second figure builds
// only the documents.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>

#include "app/tables/setting_ids.h"
#include "bench_phone.h"
#include "sip/calls/sip_agent.h"

namespace {

constexpr int watchers = 50;

// Bytes the phone has written to the daemon since the last call.
size_t written(int daemon) {
    char buffer[65536];
    size_t total = 0;
    for (;;) {
        const ssize_t n = recv(daemon, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    return total;
}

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
    written(b.daemon());
    size_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        agent.dialog_state_change(call, n++ % 2 ? dialog_confirmed : dialog_early);
        state.PauseTiming();
        bytes += written(b.daemon());
        state.ResumeTiming();
    }
    state.counters["notifies"] = watchers;
    state.counters["bytes_per_change"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * watchers);
    current_phone = list_phonep::iterator();
}

void bm_documents_only(benchmark::State& state) {
    bench_phone b;
    sip_connection& call = watched_call(b);
    sip_agent& agent = b.the_phone().agent;
    size_t bytes = 0;
    for (auto _ : state)
        for (int i = 0; i < watchers; i++) bytes += static_cast<size_t>(agent.dialog_info_dialog(call).length());
    state.counters["element_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * watchers);
    state.SetItemsProcessed(state.iterations() * watchers);
    current_phone = list_phonep::iterator();
}

}  // namespace

// The pending transactions stay bounded (the oldest give way), so the
// figure holds for as many changes as run.
BENCHMARK(bm_state_change_to_50_watchers)->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_documents_only)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
