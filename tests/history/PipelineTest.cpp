#include "history/CompanionUsagePipeline.h"
#include "history/UsageHistoryStore.h"
#include "history/UsageLogImportService.h"
#include "platform/UserDefaults.h"

#include "support/TestSupport.h"
#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tallio {
namespace {

namespace fs = std::filesystem;
using test::ScopedHome;
using test::ScopedTimeZone;
using test::TempDir;

constexpr const char* checkpointsKey = "usageLogImport.checkpoints";

// One Claude usage record of 2026-03-01, as a line of a session log.
constexpr const char* kSessionLine =
    R"({"type":"assistant","timestamp":"2026-03-01T15:00:00.000Z","uuid":"u-1","sessionId":"s-1",)"
    R"("message":{"model":"claude-sonnet-4","usage":{"input_tokens":100,"output_tokens":20}}})"
    "\n";

// A calendar in the process's zone, set by the test with ScopedTimeZone.
Date localDate(int64_t year, int64_t month, int64_t day, int64_t hour = 0, int64_t minute = 0) {
    return Calendar::current().date(year, month, day, hour, minute).value();
}

DailyUsageSummary summaryOn(Date day, int64_t inputTokens, UsageProviderKind provider = UsageProviderKind::anthropic) {
    DailyUsageSummary summary;
    summary.provider = provider;
    summary.day = day;
    summary.inputTokens = inputTokens;
    summary.outputTokens = 1;
    return summary;
}

std::vector<Date> daysOf(const std::vector<DailyUsageSummary>& summaries) {
    std::vector<Date> days;
    for (const auto& summary : summaries) days.push_back(summary.day);
    return days;
}

class PipelineTest : public ::testing::Test {
protected:
    CompanionUsagePipeline makePipeline(std::optional<fs::path> database) {
        return CompanionUsagePipeline(std::move(database), UsageLogImportCheckpointStore(defaults_, checkpointsKey));
    }

    TempDir dir_;
    fs::path database_ = dir_ / "usage-history.sqlite";
    InMemoryUserDefaults defaults_;
};

TEST_F(PipelineTest, DefaultLocationIsCreatedUnderTheDataFolderAndReused) {
    ScopedHome home;
    const fs::path expected = home.path() / ".local/share/TallioCompanion/usage-history.sqlite";
    ASSERT_FALSE(fs::exists(home.path() / ".local/share"));

    const Date today = Calendar::current().startOfDay(Date::now());
    {
        auto pipeline = makePipeline(std::nullopt);
        EXPECT_EQ(CompanionUsagePipeline::defaultDatabaseLocation(), expected);
        EXPECT_TRUE(fs::is_regular_file(expected));
        pipeline.mergePhoneDailySummaries({summaryOn(today, 42)});
    }
    auto reopened = makePipeline(std::nullopt);
    const auto summaries = reopened.loadDailyUsage(Date::now());
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].inputTokens, 42);
}

TEST_F(PipelineTest, DefaultLocationBlockedByAFileFailsCreation) {
    ScopedHome home;
    test::writeFile(home.path() / ".local/share/TallioCompanion", "not a folder");
    EXPECT_THROW(makePipeline(std::nullopt), fs::filesystem_error);
}

// The window is today and the 364 calendar days before it. The second case puts a
// daylight-saving change between the two ends: 364 × 24 hours back from 23:30 standard
// time lands at 00:30 summer time of the next day, so a window taken in hours would miss
// the first day. In the third, the time of day does not exist on the first day.
TEST_F(PipelineTest, LoadSpans364CalendarDays) {
    ScopedTimeZone zone("America/New_York");
    struct Case {
        const char* name;
        Date now;
        Date firstDay;
        Date dayBefore;
    };
    const Case cases[] = {
        {"summer to summer", localDate(2026, 8, 1, 12), localDate(2025, 8, 2), localDate(2025, 8, 1)},
        {"summer time to standard time", localDate(2027, 3, 10, 23, 30), localDate(2026, 3, 11),
         localDate(2026, 3, 10)},
        // 02:30 does not exist on 8 March 2026, when the clocks skip from 02:00 to 03:00: the
        // first day is still that day, not the whole history.
        {"time of day skipped on the first day", localDate(2027, 3, 7, 2, 30), localDate(2026, 3, 8),
         localDate(2026, 3, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path database = dir / "usage-history.sqlite";
        const Date today = Calendar::current().startOfDay(c.now);
        UsageHistoryStore(database).saveDailySummaries(
            {summaryOn(c.dayBefore, 1), summaryOn(c.firstDay, 2), summaryOn(today, 3)});

        auto pipeline = makePipeline(database);
        EXPECT_THAT(daysOf(pipeline.loadDailyUsage(c.now)), ::testing::ElementsAre(c.firstDay, today));
    }
}

class PipelineMergeTest : public PipelineTest {
protected:
    ScopedTimeZone zone_{"Europe/Berlin"};
    Date now_ = localDate(2026, 12, 12, 9);
};

TEST_F(PipelineMergeTest, StoresThePhonesSummariesOnTheirDays) {
    auto pipeline = makePipeline(database_);
    pipeline.mergePhoneDailySummaries({summaryOn(localDate(2026, 12, 12), 1), summaryOn(localDate(2025, 12, 13), 2)});

    const auto stored = pipeline.loadDailyUsage(now_);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].day, localDate(2025, 12, 13));
    EXPECT_EQ(stored[0].inputTokens, 2);
    EXPECT_EQ(stored[1].day, localDate(2026, 12, 12));
    EXPECT_EQ(stored[1].inputTokens, 1);
}

// Another connection holds the write lock, so any write by the pipeline would fail: the
// call succeeds only because it writes nothing.
TEST_F(PipelineMergeTest, NoSummariesWriteNothing) {
    auto pipeline = makePipeline(database_);
    SQLite::Database other(database_.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction lock(other, SQLite::TransactionBehavior::IMMEDIATE);

    EXPECT_NO_THROW(pipeline.mergePhoneDailySummaries({}));
}

TEST_F(PipelineTest, ImportStoresTheLogsAndReloadsTheWindow) {
    ScopedTimeZone zone("UTC");
    const TempDir logs;
    test::writeFile(logs / "project/session.jsonl", kSessionLine);
    auto pipeline = makePipeline(database_);

    const auto outcome = pipeline.importLogs({logs.path()}, localDate(2026, 3, 2, 12));
    EXPECT_EQ(outcome.result.filesScanned, 1);
    EXPECT_EQ(outcome.result.importedEvents, 1);
    ASSERT_EQ(outcome.summaries.size(), 1u);
    EXPECT_EQ(outcome.summaries[0].day, localDate(2026, 3, 1));
    EXPECT_EQ(outcome.summaries[0].inputTokens, 100);
    // The run's positions are kept where the pipeline's checkpoint store saves them.
    EXPECT_TRUE(defaults_.contains(checkpointsKey));

    const auto again = pipeline.importLogs({logs.path()}, localDate(2026, 3, 2, 12));
    EXPECT_EQ(again.result.importedEvents, 0);
    EXPECT_EQ(again.summaries, outcome.summaries);
}

// The import positions belong to one history file: when it is lost, the logs are read
// again into the new one instead of every run finding "No new usage found".
TEST_F(PipelineTest, ALostHistoryIsRebuiltFromTheLogs) {
    ScopedTimeZone zone("UTC");
    const TempDir logs;
    test::writeFile(logs / "project/session.jsonl", kSessionLine);
    const Date now = localDate(2026, 3, 2, 12);
    const auto clean = makePipeline(database_).importLogs({logs.path()}, now).summaries;
    ASSERT_EQ(clean.size(), 1u);

    const struct {
        const char* name;
        std::function<void()> lose;
    } cases[] = {
        {"deleted",
         [&] {
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database_.string() + suffix);
         }},
        {"replaced by an empty file",
         [&] {
             for (const char* suffix : {"-wal", "-shm"}) fs::remove(database_.string() + suffix);
             test::writeFile(database_, "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.lose();
        {
            auto pipeline = makePipeline(database_);
            const auto outcome = pipeline.importLogs({logs.path()}, now);
            EXPECT_EQ(outcome.result.importedEvents, 1);
            EXPECT_EQ(outcome.summaries, clean);
        }
        // A history that was kept keeps its positions.
        EXPECT_EQ(makePipeline(database_).importLogs({logs.path()}, now).result.importedEvents, 0);
    }
}

TEST_F(PipelineTest, ImportWithoutReadableFilesThrows) {
    const TempDir empty;
    auto pipeline = makePipeline(database_);
    try {
        pipeline.importLogs({empty.path()}, Date::now());
        FAIL() << "expected an error";
    } catch (const UsageLogImportError& error) {
        EXPECT_EQ(error.kind(), UsageLogImportError::Kind::noReadableFiles);
    }
}

}  // namespace
}  // namespace tallio
