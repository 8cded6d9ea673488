// The console report of a benchmark run side by side with a peer library,
// followed by a table of both figures per case and their ratio. Benchmark
// names look like "<case>/<implementation>/<argument>"; the figure is the
// bytes_per_second counter, or items_per_second where there is none.
#ifndef BENCH_BENCH_SUMMARY_H
#define BENCH_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class summary_reporter : public benchmark::ConsoleReporter {
public:
    // `peer` names the other implementation ("openssl").
    explicit summary_reporter(const char* peer_name) : peer(peer_name) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto found = run.counters.find("bytes_per_second");
            bool bytes = true;
            if (found == run.counters.end()) {
                found = run.counters.find("items_per_second");
                bytes = false;
            }
            if (found == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            const size_t first = name.find('/');
            const size_t second = name.find('/', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const auto key = std::make_pair(name.substr(0, first), std::stoi(name.substr(second + 1)));
            figures[key][name.substr(first + 1, second - first - 1)] = found->second.value / (bytes ? 1e6 : 1);
            units[key.first] = bytes ? "MB/s" : "op/s";
        }
    }

    void print_summary() const {
        std::printf("\n%-24s %6s %14s %14s %8s\n", "case / argument", "unit", "ours", peer, "ratio");
        for (const auto& row : figures) {
            const auto ours = row.second.find("ours");
            const auto other = row.second.find(peer);
            const std::string label = row.first.first + " " + std::to_string(row.first.second);
            const char* unit = units.at(row.first.first).c_str();
            const double a = ours != row.second.end() ? ours->second : 0;
            if (other == row.second.end()) {
                std::printf("%-24s %6s %14.1f %14s %8s\n", label.c_str(), unit, a, "-", "-");
                continue;
            }
            const double b = other->second;
            std::printf("%-24s %6s %14.1f %14.1f %8.2f\n", label.c_str(), unit, a, b, b > 0 ? a / b : 0.0);
        }
        std::printf("ratio = ours / %s (above 1: ours is faster)\n", peer);
    }

private:
    const char* peer;
    std::map<std::pair<std::string, int>, std::map<std::string, double>> figures;
    std::map<std::string, std::string> units;
};

// One case measured by our code and by the peer's (null when the peer is
// not built in).
struct bench_pair {
    const char* name;
    void (*ours)(benchmark::State&);
    void (*peer)(benchmark::State&);
};

// Registers "<name>/ours/<size>" and "<name>/<peer>/<size>" for every case
// and size.
template <size_t pairs, size_t sizes>
void register_pairs(const bench_pair (&cases)[pairs], const int (&arguments)[sizes], const char* peer_name) {
    for (const bench_pair& c : cases) {
        for (int argument : arguments) {
            benchmark::RegisterBenchmark((std::string(c.name) + "/ours").c_str(), c.ours)->Arg(argument);
            if (c.peer)
                benchmark::RegisterBenchmark((std::string(c.name) + "/" + peer_name).c_str(), c.peer)->Arg(argument);
        }
    }
}

// The whole main of a side-by-side benchmark program.
inline int run_with_summary(int argc, char** argv, const char* peer_name, void (*register_all)()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    summary_reporter reporter(peer_name);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}

#endif
