// Throughput of the history store: storing imported events in batches of 500 and
// rebuilding the daily rows they touch, on a real database file.

#include "history/UsageHistoryStore.h"
#include "model/Calendar.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tallio {
namespace {

constexpr size_t kBatchSize = 500;

// A folder of its own under the temporary folder, removed when the value goes away.
class ScratchFolder final {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tallio-store-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    std::filesystem::path database() const { return path_ / "usage-history.sqlite"; }

private:
    std::filesystem::path path_;
};

std::string hexIdentifier(uint64_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string id(64, '0');
    // Spread the keys over the whole space, as SHA-256 identifiers are.
    uint64_t x = n * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    for (int block = 0; block < 4; ++block) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        for (int i = 0; i < 16; ++i) id[block * 16 + i] = digits[(x >> (4 * i)) & 15];
    }
    return id;
}

// `count` events of realistic shape spread evenly over `days` days from 2025-01-01 UTC,
// in time order, alternating providers and models; a third carry no cost.
std::vector<ImportedUsageEvent> makeEvents(uint64_t first, size_t count, int days) {
    static const char* models[] = {"claude-sonnet-4-5", "claude-opus-4-1", "gpt-5-codex", "gpt-5", "claude-haiku-4-5"};
    const double start = Date::fromUnixSeconds(1735689600).secondsSinceReferenceDate;
    const double step = days * 86400.0 / static_cast<double>(count);
    std::vector<ImportedUsageEvent> events(count);
    for (size_t i = 0; i < count; ++i) {
        ImportedUsageEvent& e = events[i];
        const uint64_t n = first + i;
        e.id = hexIdentifier(n);
        e.provider = n % 3 == 0 ? UsageProviderKind::openAI : UsageProviderKind::anthropic;
        e.occurredAt = Date{start + step * static_cast<double>(i)};
        e.sessionID = "5f0c3e2a-41d8-4b6a-9c1e-" + std::to_string(100000000000 + n / 200);
        e.sourceFileName = "-home-user-projects-app/" + *e.sessionID + ".jsonl";
        e.model = models[n % 5];
        e.uncachedInputTokens = static_cast<int64_t>(n % 4000);
        e.cacheReadTokens = static_cast<int64_t>(20000 + n % 90000);
        e.cacheWriteTokens = static_cast<int64_t>(n % 7 == 0 ? 3000 : 0);
        e.outputTokens = static_cast<int64_t>(50 + n % 2000);
        if (n % 3 != 1) e.estimatedCostUSD = 0.0001 * static_cast<double>(n % 500);
    }
    return events;
}

// Bytes this process has handed to write calls so far (page cache or disk alike).
double bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    return 0;
}

int64_t recordInBatches(UsageHistoryStore& store, const std::vector<ImportedUsageEvent>& events) {
    int64_t inserted = 0;
    for (size_t at = 0; at < events.size(); at += kBatchSize) {
        const auto end = events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), at + kBatchSize));
        inserted += store.recordImportedEvents({events.begin() + static_cast<std::ptrdiff_t>(at), end}).insertedEvents;
    }
    return inserted;
}

// A first import: every event new, batches of 500. Arg: events; second arg: days.
void BM_RecordNewEvents(benchmark::State& state) {
    const auto events = makeEvents(0, static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
    double written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<ScratchFolder>();
        auto store = std::make_unique<UsageHistoryStore>(folder->database());
        state.ResumeTiming();
        const double before = bytesWritten();
        benchmark::DoNotOptimize(recordInBatches(*store, events));
        written += bytesWritten() - before;
        state.PauseTiming();
        store.reset();
        folder.reset();
        state.ResumeTiming();
    }
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["written bytes/event"] =
        written / static_cast<double>(events.size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordNewEvents)->Args({200'000, 60})->Args({50'000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// The same batches again: every event already stored, nothing rebuilt.
void BM_RecordKnownEvents(benchmark::State& state) {
    const auto events = makeEvents(0, static_cast<size_t>(state.range(0)), 60);
    ScratchFolder folder;
    UsageHistoryStore store(folder.database());
    recordInBatches(store, events);
    for (auto _ : state) benchmark::DoNotOptimize(recordInBatches(store, events));
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RecordKnownEvents)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One new event added to a day that already holds N events: one insert and one rebuild
// that reads all N. The time per event of the day stays flat as N grows.
void BM_RebuildDayOfN(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    ScratchFolder folder;
    UsageHistoryStore store(folder.database());
    recordInBatches(store, makeEvents(0, n, 1));
    uint64_t next = n;
    for (auto _ : state) {
        auto one = makeEvents(next++, 1, 1);
        one[0].provider = UsageProviderKind::anthropic;
        benchmark::DoNotOptimize(store.recordImportedEvents(one));
    }
    state.counters["ns per event of day"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RebuildDayOfN)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tallio
