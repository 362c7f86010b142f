// The publish step's daily-value merge at its largest: every provider kind over the whole
// 365-day window, read, merged and written back as one map in a settings file.

#include "model/Calendar.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSyncPersistence.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

using namespace tallio;

std::vector<DailyUsageSummary> fullWindow(Date now, int64_t extra) {
    const Calendar calendar = Calendar::current();
    std::vector<DailyUsageSummary> summaries;
    for (UsageProviderKind provider : allUsageProviderKinds) {
        for (int64_t back = 0; back < 365; ++back) {
            DailyUsageSummary s;
            s.provider = provider;
            s.day = *calendar.dateByAddingDays(-back, now);
            s.inputTokens = 1'000'000 + back + extra;
            s.cachedInputTokens = 200'000;
            s.outputTokens = 50'000;
            s.requestCount = 120;
            s.costUSD = 12.34;
            s.costSource = UsageCostSource::estimated;
            s.topModel = "claude-sonnet-4-5";
            s.dataOrigin = UsageDataOrigin::localImport;
            s.modelTokens = std::map<std::string, int64_t>{{"claude-sonnet-4-5", 900'000}, {"gpt-5", 150'000}};
            summaries.push_back(std::move(s));
        }
    }
    return summaries;
}

// changed = false: nothing changed since the last publish; true: every day changed.
// inMemory: the store keeps the values in memory, which leaves the cost of the settings file out.
void publish(benchmark::State& state, bool changed, bool inMemory = false) {
    setenv("TZ", "Europe/Berlin", 1);
    QTemporaryDir dir;
    InMemoryUserDefaults memory;
    SettingsFileUserDefaults file((dir.path() + "/settings.ini").toStdString());
    UserDefaults& defaults = inMemory ? static_cast<UserDefaults&>(memory) : file;
    CloudSyncPersistence persistence(defaults);
    const Date now = Date::now();
    int64_t round = 0;
    auto summaries = fullWindow(now, 0);
    persistence.mergedDailyValues(summaries, now, now,
                                  persistence.nextSourceMetadata(CloudSyncSourceKind::macCompanion));
    for (auto _ : state) {
        if (changed) {
            state.PauseTiming();
            summaries = fullWindow(now, ++round);
            state.ResumeTiming();
        }
        const auto source = persistence.nextSourceMetadata(CloudSyncSourceKind::macCompanion);
        auto merged = persistence.mergedDailyValues(summaries, now, now, source);
        benchmark::DoNotOptimize(merged);
    }
    state.counters["days"] = static_cast<double>(summaries.size());
    state.counters["storedBytes"] = static_cast<double>(defaults.data(CloudSyncPersistence::dailyValuesKey)->size());
}

void BM_PublishUnchangedWindow(benchmark::State& state) { publish(state, false); }
void BM_PublishChangedWindow(benchmark::State& state) { publish(state, true); }
void BM_PublishUnchangedWindowInMemory(benchmark::State& state) { publish(state, false, true); }

void BM_DailyValuesInWindow(benchmark::State& state) {
    const Calendar calendar = Calendar::current();
    const Date now = Date::now();
    std::vector<CloudSyncDailyValue> values;
    for (const auto& summary : fullWindow(now, 0)) {
        CloudSyncDailyValue value;
        value.summary = summary;
        value.logicalDay = CloudSyncLogicalDay::fromDate(summary.day, calendar);
        values.push_back(value);
    }
    for (auto _ : state) {
        auto kept = CloudSyncPayload::dailyValuesInWindow(values, now, calendar);
        benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

}  // namespace

BENCHMARK(BM_PublishUnchangedWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishChangedWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishUnchangedWindowInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DailyValuesInWindow)->Unit(benchmark::kMillisecond);
