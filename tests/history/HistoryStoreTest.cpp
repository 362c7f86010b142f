#include "history/DamagedHistoryReader.h"
#include "history/HistoryValues.h"
#include "history/UsageHistoryStore.h"
#include "model/Calendar.h"

#include "HistoryTestSupport.h"
#include "support/TestSupport.h"
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tallio {
namespace {

using test::TempDir;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

ImportedUsageEvent event(std::string id, UsageProviderKind provider, Date occurredAt, std::optional<std::string> model,
                         int64_t uncached, int64_t cacheRead, int64_t cacheWrite, int64_t output,
                         std::optional<double> cost) {
    ImportedUsageEvent e;
    e.id = std::move(id);
    e.provider = provider;
    e.occurredAt = occurredAt;
    e.sessionID = "session";
    e.sourceFileName = "project/session.jsonl";
    e.model = std::move(model);
    e.uncachedInputTokens = uncached;
    e.cacheReadTokens = cacheRead;
    e.cacheWriteTokens = cacheWrite;
    e.outputTokens = output;
    e.requestCount = 1;
    e.estimatedCostUSD = cost;
    return e;
}

DailyUsageSummary phoneSummary(UsageProviderKind provider, Date day, std::optional<UsageCostSource> source) {
    DailyUsageSummary s;
    s.provider = provider;
    s.day = day;
    s.inputTokens = 9000;
    s.cachedInputTokens = 100;
    s.outputTokens = 900;
    s.costUSD = 12.5;
    s.costSource = source;
    s.dataOrigin = UsageDataOrigin::providerAPI;
    return s;
}

struct Zone {
    const char* name;
    const char* startOfMarch4;  // hand-computed UTC text of local 2025-03-04 00:00
};

// Every edge case runs in a zone east and a zone west of UTC, so that local days and UTC
// days differ and the stored day texts are not midnight UTC.
class HistoryStoreTest : public testing::TestWithParam<Zone> {
protected:
    HistoryStoreTest() : zone_(GetParam().name), calendar_(Calendar::current()) {}

    void TearDown() override {
        store_.reset();
        EXPECT_EQ(test::integrityCheck(path_), "ok");
    }

    Date local(int day, int hour, int minute = 0) const { return *calendar_.date(2025, 3, day, hour, minute); }
    Date dayStart(int day) const { return local(day, 0); }
    std::vector<DailyUsageSummary> all() { return store_->dailySummaries(*calendar_.date(2000, 1, 1)); }
    std::optional<DailyUsageSummary> row(UsageProviderKind provider, int day) {
        for (const DailyUsageSummary& s : all()) {
            if (s.provider == provider && s.day == dayStart(day)) return s;
        }
        return std::nullopt;
    }
    std::string query(const std::string& sql) {
        SQLite::Database db(path_, SQLite::OPEN_READONLY);
        return test::queryText(db, sql);
    }

    test::ScopedTimeZone zone_;
    Calendar calendar_;
    TempDir dir_;
    std::filesystem::path path_ = dir_ / "usage-history.sqlite";
    std::unique_ptr<UsageHistoryStore> store_ = std::make_unique<UsageHistoryStore>(path_);
};

// The rebuilt row of a day of `openAI` events, as the summing rule makes it: `figures` with
// the cost marked estimated and the row marked imported from the local logs.
DailyUsageSummary rebuilt(DailyUsageSummary figures) {
    figures.provider = UsageProviderKind::openAI;
    figures.costSource = UsageCostSource::estimated;
    figures.dataOrigin = UsageDataOrigin::localImport;
    return figures;
}

TEST_P(HistoryStoreTest, BatchStoresNewEventsAndRebuildsEachTouchedDayFromAllItsEvents) {
    const auto result = store_->recordImportedEvents({
        event("a", UsageProviderKind::openAI, local(4, 0, 30), "gpt-5", 100, 20, 0, 10, 0.25),
        event("b", UsageProviderKind::openAI, local(4, 23, 50), "gpt-5-mini", 300, 0, 5, 40, std::nullopt),
        event("c", UsageProviderKind::openAI, local(5, 9), std::nullopt, 7, 0, 0, 3, 0.5),
    });
    EXPECT_EQ(result, (UsageLogImportDatabaseResult{
                          3, 2, 345, {dayKeyText("openAI", dayStart(4)), dayKeyText("openAI", dayStart(5))}}));
    EXPECT_EQ(
        all(),
        (std::vector<DailyUsageSummary>{
            rebuilt({.day = dayStart(4),
                     .inputTokens = 425,
                     .cachedInputTokens = 25,
                     .outputTokens = 50,
                     .requestCount = 2,
                     .costUSD = 0.25,
                     .topModel = "gpt-5-mini",
                     .unpricedTokens = 345,
                     .modelTokens = std::map<std::string, int64_t>{{"gpt-5", 130}, {"gpt-5-mini", 345}}}),
            rebuilt({.day = dayStart(5), .inputTokens = 7, .outputTokens = 3, .requestCount = 1, .costUSD = 0.5})}));
    // Days are stored as the UTC text of the local start of day, and keyed by its seconds.
    EXPECT_EQ(query("SELECT day FROM importedUsageEvent WHERE id = 'a'"), GetParam().startOfMarch4);
    EXPECT_EQ(query("SELECT id FROM dailyUsage ORDER BY day LIMIT 1"),
              "openAI-" + std::to_string(static_cast<int64_t>(dayStart(4).unixSeconds())));

    // A later batch rebuilds from every stored event of the day, not only its own.
    const auto second = store_->recordImportedEvents(
        {event("d", UsageProviderKind::openAI, local(4, 12), "gpt-5", 1000, 0, 0, 0, std::nullopt)});
    EXPECT_EQ(second, (UsageLogImportDatabaseResult{1, 1, 1000, {dayKeyText("openAI", dayStart(4))}}));
    EXPECT_EQ(row(UsageProviderKind::openAI, 4),
              rebuilt({.day = dayStart(4),
                       .inputTokens = 1425,
                       .cachedInputTokens = 25,
                       .outputTokens = 50,
                       .requestCount = 3,
                       .costUSD = 0.25,
                       .topModel = "gpt-5",
                       .unpricedTokens = 1345,
                       .modelTokens = std::map<std::string, int64_t>{{"gpt-5", 1130}, {"gpt-5-mini", 345}}}));
}

TEST_P(HistoryStoreTest, RebuiltDayMarksCostAndModelsByWhatItsEventsCarry) {
    store_->recordImportedEvents({
        // day 10: nothing priced
        event("u1", UsageProviderKind::openAI, local(10, 8), "gpt-5", 10, 0, 0, 5, std::nullopt),
        event("u2", UsageProviderKind::openAI, local(10, 9), "gpt-5", 1, 0, 0, 0, std::nullopt),
        // day 11: everything priced
        event("p1", UsageProviderKind::openAI, local(11, 8), "gpt-5", 10, 0, 0, 5, 0.125),
        event("p2", UsageProviderKind::openAI, local(11, 9), "gpt-4.1", 10, 0, 0, 5, 0.25),
        // day 12: no model at all
        event("n1", UsageProviderKind::openAI, local(12, 8), std::nullopt, 10, 2, 0, 5, 1.0),
        // day 13: a model name that is not UTF-8 cannot be written as JSON: no map, still a top model
        event("b1", UsageProviderKind::openAI, local(13, 8), "caf\xe9", 1, 0, 0, 1, std::nullopt),
    });
    EXPECT_EQ(row(UsageProviderKind::openAI, 10),
              rebuilt({.day = dayStart(10),
                       .inputTokens = 11,
                       .outputTokens = 5,
                       .requestCount = 2,
                       .topModel = "gpt-5",
                       .unpricedTokens = 16,
                       .modelTokens = std::map<std::string, int64_t>{{"gpt-5", 16}}}));
    const auto priced = row(UsageProviderKind::openAI, 11);
    ASSERT_TRUE(priced);
    EXPECT_EQ(priced->costUSD, 0.375);
    EXPECT_EQ(priced->unpricedTokens, std::nullopt);
    EXPECT_TRUE(priced->topModel == "gpt-5" || priced->topModel == "gpt-4.1");  // a tie: either one
    EXPECT_EQ(row(UsageProviderKind::openAI, 12), rebuilt({.day = dayStart(12),
                                                           .inputTokens = 12,
                                                           .cachedInputTokens = 2,
                                                           .outputTokens = 5,
                                                           .requestCount = 1,
                                                           .costUSD = 1.0}));
    EXPECT_EQ(row(UsageProviderKind::openAI, 13), rebuilt({.day = dayStart(13),
                                                           .inputTokens = 1,
                                                           .outputTokens = 1,
                                                           .requestCount = 1,
                                                           .topModel = "caf\xe9",
                                                           .unpricedTokens = 2}));
}

TEST_P(HistoryStoreTest, EventsAlreadyStoredAreSkippedAndTouchNoDay) {
    const auto first = store_->recordImportedEvents({
        event("a", UsageProviderKind::anthropic, local(4, 10), "claude", 5, 0, 0, 5, std::nullopt),
        event("a", UsageProviderKind::anthropic, local(4, 10), "claude", 5, 0, 0, 5, std::nullopt),
    });
    EXPECT_EQ(first.insertedEvents, 1);
    EXPECT_EQ(first.unpricedTokens, 10);

    // The phone replaces the rebuilt row; a batch of known events must not rebuild it back.
    const DailyUsageSummary phone = phoneSummary(UsageProviderKind::anthropic, dayStart(4), std::nullopt);
    store_->saveDailySummaries({phone});
    const auto again = store_->recordImportedEvents(
        {event("a", UsageProviderKind::anthropic, local(4, 10), "claude", 5, 0, 0, 5, std::nullopt)});
    EXPECT_EQ(again, UsageLogImportDatabaseResult{});
    EXPECT_EQ(all(), std::vector<DailyUsageSummary>{phone});
    EXPECT_EQ(store_->recordImportedEvents({}), UsageLogImportDatabaseResult{});
}

// A store that built its event table itself skips the lookup of identifiers it never
// inserted; an event stored by an earlier opening, or inserted by a batch that was then
// rolled back, must still be found, or not found, as it really is.
TEST_P(HistoryStoreTest, AStoredEventIsFoundWhicheverOpeningOrBatchStoredIt) {
    const ImportedUsageEvent first = event("k", UsageProviderKind::openAI, local(5, 9), "o3", 4, 0, 0, 6, 0.5);
    const ImportedUsageEvent grown = event("k", UsageProviderKind::openAI, local(5, 9), "o3", 4, 0, 0, 16, 0.9);
    const struct {
        const char* name;
        bool reopen;       // the repeat comes after the store was closed and opened again
        bool rolledBack;   // the batch that inserted `first` failed afterwards
        int64_t inserted;  // by the batch of the repeat
        int64_t output;    // of the day after it
    } cases[] = {
        {"same opening", false, false, 0, 16},
        {"opened again", true, false, 0, 16},
        {"first insert rolled back", false, true, 1, 16},
        {"rolled back, opened again", true, true, 1, 16},
    };
    for (const auto& c : cases) {
        store_.reset();
        std::filesystem::remove(path_);
        store_ = std::make_unique<UsageHistoryStore>(path_);
        if (c.rolledBack) {
            SQLite::Database db(path_, SQLite::OPEN_READWRITE);
            db.exec(
                "CREATE TRIGGER failLast BEFORE INSERT ON importedUsageEvent WHEN NEW.id = 'last' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
            EXPECT_THROW(store_->recordImportedEvents(
                             {first, event("last", UsageProviderKind::openAI, local(5, 9), "o3", 1, 0, 0, 1, 0.1)}),
                         HistoryStoreError)
                << c.name;
            db.exec("DROP TRIGGER failLast");
        } else {
            store_->recordImportedEvents({first});
        }
        if (c.reopen) {
            store_.reset();
            store_ = std::make_unique<UsageHistoryStore>(path_);
        }
        EXPECT_EQ(store_->recordImportedEvents({grown, first}).insertedEvents, c.inserted) << c.name;
        const auto day = row(UsageProviderKind::openAI, 5);
        ASSERT_TRUE(day) << c.name;
        EXPECT_EQ(day->outputTokens, c.output) << c.name;
        EXPECT_EQ(day->requestCount, 1) << c.name;
        EXPECT_EQ(day->costUSD, 0.9) << c.name;
    }
}

TEST_P(HistoryStoreTest, PhoneRowsWithAnOfficialCostAreKeptOthersAreRebuiltByTheNextBatch) {
    const DailyUsageSummary official = phoneSummary(UsageProviderKind::openAI, dayStart(4), UsageCostSource::official);
    const DailyUsageSummary estimated =
        phoneSummary(UsageProviderKind::openAI, dayStart(5), UsageCostSource::estimated);
    const DailyUsageSummary unsourced = phoneSummary(UsageProviderKind::openAI, dayStart(6), std::nullopt);
    store_->recordImportedEvents({event("old5", UsageProviderKind::openAI, local(5, 1), "gpt-5", 1, 0, 0, 1, 0.5)});
    store_->saveDailySummaries({official, estimated, unsourced});
    EXPECT_EQ(all(), (std::vector<DailyUsageSummary>{official, estimated, unsourced}));

    const auto result = store_->recordImportedEvents({
        event("e4", UsageProviderKind::openAI, local(4, 10), "gpt-5", 10, 0, 0, 10, 1.0),
        event("e5", UsageProviderKind::openAI, local(5, 10), "gpt-5", 10, 0, 0, 10, 1.0),
        event("e6", UsageProviderKind::openAI, local(6, 10), "gpt-5", 10, 0, 0, 10, 1.0),
    });
    EXPECT_EQ(result, (UsageLogImportDatabaseResult{
                          3, 2, 0, {dayKeyText("openAI", dayStart(5)), dayKeyText("openAI", dayStart(6))}}));
    EXPECT_EQ(row(UsageProviderKind::openAI, 4), official);
    EXPECT_EQ(row(UsageProviderKind::openAI, 5),
              rebuilt({.day = dayStart(5),
                       .inputTokens = 11,
                       .outputTokens = 11,
                       .requestCount = 2,
                       .costUSD = 1.5,
                       .topModel = "gpt-5",
                       .modelTokens = std::map<std::string, int64_t>{{"gpt-5", 22}}}));
    EXPECT_EQ(row(UsageProviderKind::openAI, 6),
              rebuilt({.day = dayStart(6),
                       .inputTokens = 10,
                       .outputTokens = 10,
                       .requestCount = 1,
                       .costUSD = 1.0,
                       .topModel = "gpt-5",
                       .modelTokens = std::map<std::string, int64_t>{{"gpt-5", 20}}}));
    EXPECT_EQ(query("SELECT count(*) FROM importedUsageEvent"), "4");
}

TEST_P(HistoryStoreTest, ResponseLoggedAgainWithLargerUsageReplacesTheStoredFigures) {
    store_->recordImportedEvents(
        {event("r", UsageProviderKind::anthropic, local(4, 10), std::nullopt, 3, 0, 0, 2, std::nullopt)});
    const auto result = store_->recordImportedEvents({
        event("r", UsageProviderKind::anthropic, local(4, 10, 1), "claude-opus", 3, 100, 0, 27, 0.01),
        event("r", UsageProviderKind::anthropic, local(4, 10, 2), "claude-opus", 3, 100, 0, 310, 0.02),
        event("r", UsageProviderKind::anthropic, local(4, 10, 3), "claude-opus", 3, 100, 0, 310, 0.03),  // equal
        event("r", UsageProviderKind::anthropic, local(4, 10, 4), "claude-opus", 3, 0, 0, 27, 0.04),     // smaller
    });
    EXPECT_EQ(result, (UsageLogImportDatabaseResult{0, 1, 0, {dayKeyText("anthropic", dayStart(4))}}));
    const auto day = row(UsageProviderKind::anthropic, 4);
    ASSERT_TRUE(day);
    EXPECT_EQ(day->inputTokens, 103);
    EXPECT_EQ(day->outputTokens, 310);
    EXPECT_EQ(day->costUSD, 0.02);
    EXPECT_EQ(day->topModel, "claude-opus");
    EXPECT_EQ(day->unpricedTokens, std::nullopt);
    EXPECT_EQ(query("SELECT count(*) || ' ' || occurredAt FROM importedUsageEvent"),
              "1 " + historyDateText(local(4, 10)));

    // A repeat within one batch of an event that batch inserted counts once, as inserted.
    const auto fresh = store_->recordImportedEvents({
        event("s", UsageProviderKind::anthropic, local(7, 10), "claude-opus", 1, 0, 0, 1, std::nullopt),
        event("s", UsageProviderKind::anthropic, local(7, 10), "claude-opus", 1, 0, 0, 9, std::nullopt),
    });
    EXPECT_EQ(fresh, (UsageLogImportDatabaseResult{1, 1, 2, {dayKeyText("anthropic", dayStart(7))}}));
    EXPECT_EQ(row(UsageProviderKind::anthropic, 7)->outputTokens, 9);
}

// A repeat with grown usage changes the stored row of its own event, whether that row came
// from this batch or an earlier one, and no other.
TEST_P(HistoryStoreTest, AGrownRepeatChangesOnlyItsOwnRow) {
    store_->recordImportedEvents(
        {event("old", UsageProviderKind::anthropic, local(4, 9), "claude-opus", 1, 0, 0, 1, std::nullopt)});
    store_->recordImportedEvents({
        event("a", UsageProviderKind::anthropic, local(4, 10), "claude-opus", 1, 0, 0, 1, std::nullopt),
        event("b", UsageProviderKind::anthropic, local(4, 11), "claude-opus", 1, 0, 0, 2, std::nullopt),
        event("old", UsageProviderKind::anthropic, local(4, 9), "claude-opus", 1, 0, 0, 5, std::nullopt),
        event("a", UsageProviderKind::anthropic, local(4, 10), "claude-sonnet", 1, 0, 0, 7, 0.5),
        event("c", UsageProviderKind::anthropic, local(4, 12), "claude-opus", 1, 0, 0, 3, std::nullopt),
        event("old", UsageProviderKind::anthropic, local(4, 9), "claude-opus", 1, 0, 0, 6, std::nullopt),
    });
    EXPECT_EQ(query("SELECT group_concat(model || ':' || outputTokens || ':' || ifnull(estimatedCostUSD, '-'), ' ') "
                    "FROM (SELECT * FROM importedUsageEvent ORDER BY occurredAt)"),
              "claude-opus:6:- claude-sonnet:7:0.5 claude-opus:2:- claude-opus:3:-");
    EXPECT_EQ(row(UsageProviderKind::anthropic, 4)->outputTokens, 18);
}

TEST_P(HistoryStoreTest, TokenSumsSaturateAndOneHugeEventDoesNotBlockLaterBatches) {
    const auto result = store_->recordImportedEvents({
        event("x", UsageProviderKind::openAI, local(4, 10), "gpt-5", kMax, kMax, 0, kMax, std::nullopt),
        event("y", UsageProviderKind::openAI, local(4, 11), "gpt-5", kMax, 0, 0, 1, std::nullopt),
    });
    EXPECT_EQ(result.unpricedTokens, kMax);
    const auto later = store_->recordImportedEvents(
        {event("z", UsageProviderKind::openAI, local(4, 12), "gpt-5", 1, 0, 0, 1, std::nullopt)});
    EXPECT_EQ(later.insertedEvents, 1);
    const auto day = row(UsageProviderKind::openAI, 4);
    ASSERT_TRUE(day);
    EXPECT_EQ(day->inputTokens, kMax);
    EXPECT_EQ(day->cachedInputTokens, kMax);
    EXPECT_EQ(day->outputTokens, kMax);
    EXPECT_EQ(day->unpricedTokens, kMax);
    EXPECT_EQ(day->modelTokens, (std::map<std::string, int64_t>{{"gpt-5", kMax}}));
}

TEST_P(HistoryStoreTest, SummariesAreStoredAtTheirLocalDayStartAndReadBackAsSaved) {
    DailyUsageSummary middle = phoneSummary(UsageProviderKind::cursor, local(4, 15, 30), UsageCostSource::official);
    middle.isBackfill = false;
    middle.modelTokens = std::map<std::string, int64_t>{};
    DailyUsageSummary full = phoneSummary(UsageProviderKind::zai, dayStart(5), std::nullopt);
    full.requestCount = 4;
    full.topModel = "glm";
    full.unpricedTokens = 3;
    full.isBackfill = true;
    full.modelTokens = std::map<std::string, int64_t>{{"glm", 7}, {"glm \"air\"", 8}};
    store_->saveDailySummaries({middle, full});

    DailyUsageSummary expectedMiddle = middle;
    expectedMiddle.day = dayStart(4);
    expectedMiddle.isBackfill = std::nullopt;   // false is never stored
    expectedMiddle.modelTokens = std::nullopt;  // an empty map is stored as none
    EXPECT_EQ(all(), (std::vector<DailyUsageSummary>{expectedMiddle, full}));
    EXPECT_EQ(query("SELECT day FROM dailyUsage WHERE providerRawValue = 'cursor'"), GetParam().startOfMarch4);
    EXPECT_EQ(query("SELECT id FROM dailyUsage WHERE providerRawValue = 'cursor'"),
              "cursor-" + std::to_string(static_cast<int64_t>(dayStart(4).unixSeconds())));

    // Saving again replaces every column, clearing the ones now absent.
    DailyUsageSummary cleared = phoneSummary(UsageProviderKind::zai, local(5, 18), std::nullopt);
    cleared.costUSD = std::nullopt;
    store_->saveDailySummaries({cleared});
    cleared.day = dayStart(5);
    EXPECT_EQ(row(UsageProviderKind::zai, 5), cleared);
}

TEST_P(HistoryStoreTest, ReadingFromATimeTakesItsWholeDayAndSkipsRowsItCannotRead) {
    store_->saveDailySummaries({phoneSummary(UsageProviderKind::kimi, dayStart(3), std::nullopt),
                                phoneSummary(UsageProviderKind::grok, dayStart(5), std::nullopt),
                                phoneSummary(UsageProviderKind::kimi, dayStart(4), std::nullopt)});
    {
        SQLite::Database db(path_, SQLite::OPEN_READWRITE);
        db.exec(
            "INSERT INTO dailyUsage (id, providerRawValue, day, inputTokens, cachedInputTokens, outputTokens, "
            "costSourceRawValue, dataOriginRawValue, modelTokens) VALUES ('gemini-1', 'gemini', '" +
            historyDateText(dayStart(4)) + "', 1, 0, 1, NULL, NULL, NULL)");
        db.exec(
            "UPDATE dailyUsage SET costSourceRawValue = 'guessed', dataOriginRawValue = 'phone', "
            "modelTokens = '{\"a\": 1.5}' WHERE providerRawValue = 'grok'");
    }
    const auto fromAfternoon = store_->dailySummaries(local(4, 16));
    ASSERT_EQ(fromAfternoon.size(), 2u);
    EXPECT_EQ(fromAfternoon[0].provider, UsageProviderKind::kimi);
    EXPECT_EQ(fromAfternoon[0].day, dayStart(4));
    EXPECT_EQ(fromAfternoon[1].provider, UsageProviderKind::grok);
    EXPECT_EQ(fromAfternoon[1].costSource, std::nullopt);
    EXPECT_EQ(fromAfternoon[1].dataOrigin, std::nullopt);
    EXPECT_EQ(fromAfternoon[1].modelTokens, std::nullopt);
}

TEST_P(HistoryStoreTest, FailedOperationsLeaveNothingBehind) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const DailyUsageSummary good = phoneSummary(UsageProviderKind::openAI, dayStart(4), std::nullopt);
    const DailyUsageSummary bad = phoneSummary(UsageProviderKind::openAI, Date{nan}, std::nullopt);
    EXPECT_THROW(store_->saveDailySummaries({good, bad}), HistoryStoreError);
    EXPECT_TRUE(all().empty());

    {
        SQLite::Database db(path_, SQLite::OPEN_READWRITE);
        db.exec(
            "CREATE TRIGGER failB BEFORE INSERT ON importedUsageEvent WHEN NEW.id = 'b' "
            "BEGIN SELECT RAISE(ABORT, 'no room'); END");
    }
    EXPECT_THROW(store_->recordImportedEvents({
                     event("a", UsageProviderKind::openAI, local(4, 10), "gpt-5", 1, 0, 0, 1, std::nullopt),
                     event("b", UsageProviderKind::openAI, local(4, 11), "gpt-5", 1, 0, 0, 1, std::nullopt),
                 }),
                 HistoryStoreError);
    {
        SQLite::Database db(path_, SQLite::OPEN_READWRITE);
        db.exec("DROP TRIGGER failB");
    }
    EXPECT_TRUE(all().empty());
    EXPECT_EQ(query("SELECT count(*) FROM importedUsageEvent"), "0");
    // The store stays usable after a failure.
    EXPECT_EQ(store_
                  ->recordImportedEvents(
                      {event("a", UsageProviderKind::openAI, local(4, 10), "gpt-5", 1, 0, 0, 1, std::nullopt)})
                  .insertedEvents,
              1);
}

// A time the database cannot hold (a log's "9999-12-31T23:00:00-02:00" is year 10000 in
// UTC) makes its event unusable; the rest of the batch is stored.
TEST_P(HistoryStoreTest, EventsWhoseTimeCannotBeStoredAreDroppedWithoutFailingTheBatch) {
    const struct {
        const char* name;
        double unixSeconds;
    } cases[] = {
        {"year 10000 in UTC", 253402304400.0},
        {"before year 0", -62167219200.0 - 86400.0},
        {"not a number", std::numeric_limits<double>::quiet_NaN()},
        {"infinite", std::numeric_limits<double>::infinity()},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string good = "good" + std::to_string(serial++);
        const auto result = store_->recordImportedEvents({
            event("bad" + std::to_string(serial), UsageProviderKind::openAI, Date::fromUnixSeconds(c.unixSeconds),
                  "gpt-5", 1, 0, 0, 1, std::nullopt),
            event(good, UsageProviderKind::openAI, local(4, serial), "gpt-5", 1, 0, 0, 1, std::nullopt),
        });
        EXPECT_EQ(result.insertedEvents, 1);
        EXPECT_EQ(result.unusableEvents, 1);
        EXPECT_EQ(result.unpricedTokens, 2);
        EXPECT_EQ(query("SELECT count(*) FROM importedUsageEvent WHERE id = '" + good + "'"), "1");
    }
    EXPECT_EQ(query("SELECT count(*) FROM importedUsageEvent"), std::to_string(serial));
    EXPECT_EQ(row(UsageProviderKind::openAI, 4)->requestCount, serial);
}

TEST_P(HistoryStoreTest, DaysBuiltUpBatchByBatchEqualTheDaySummedFromStorageInOneGo) {
    // Costs whose floating-point sum depends on the order of adding, responses logged again
    // with grown usage (one of them moving the only event of a model to another model), and
    // batches that fail part-way: the day built up over batches must equal the day summed
    // from storage in one go.
    std::vector<std::vector<ImportedUsageEvent>> batches;
    int serial = 0;
    for (int batch = 0; batch < 4; ++batch) {
        std::vector<ImportedUsageEvent> events;
        for (int i = 0; i < 5; ++i, ++serial) {
            const std::optional<double> cost = serial % 4 == 3 ? std::nullopt : std::optional(0.1 * serial + 1e-17);
            events.push_back(event("e" + std::to_string(serial), UsageProviderKind::openAI, local(4, 1 + serial % 20),
                                   serial % 3 == 0 ? std::optional<std::string>("gpt-5") : std::nullopt, 10 + serial,
                                   serial, 0, 3, cost));
        }
        batches.push_back(std::move(events));
    }
    batches[0].push_back(event("solo", UsageProviderKind::openAI, local(4, 22), "solo-model", 5, 0, 0, 1, 0.3));
    const ImportedUsageEvent grownSolo =
        event("solo", UsageProviderKind::openAI, local(4, 22), "gpt-5", 5, 0, 0, 90, 0.7);
    const ImportedUsageEvent grownE1 = event("e1", UsageProviderKind::openAI, local(4, 2), "o3", 11, 1, 0, 400, 2.5);
    const ImportedUsageEvent shrunkE2 = event("e2", UsageProviderKind::openAI, local(4, 3), "o3", 1, 0, 0, 0, 9.0);
    batches[3].insert(batches[3].end(), {grownSolo, grownE1, shrunkE2});

    for (size_t b = 0; b < batches.size(); ++b) {
        if (b == 2) {
            // This batch fails on an event after it has added others to the day.
            SQLite::Database db(path_, SQLite::OPEN_READWRITE);
            db.exec(
                "CREATE TRIGGER failBroken BEFORE INSERT ON importedUsageEvent WHEN NEW.id = 'broken' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
            std::vector<ImportedUsageEvent> failing = batches[b];
            failing.push_back(event("broken", UsageProviderKind::openAI, local(4, 21), "gpt-5", 1, 0, 0, 1, 1.0));
            EXPECT_THROW(store_->recordImportedEvents(failing), HistoryStoreError);
            db.exec("DROP TRIGGER failBroken");
        }
        if (b == 1) {
            // The day of this batch is rebuilt first; the write of the next day fails.
            SQLite::Database db(path_, SQLite::OPEN_READWRITE);
            db.exec(
                "CREATE TRIGGER failZai BEFORE INSERT ON dailyUsage WHEN NEW.providerRawValue = 'zai' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
            std::vector<ImportedUsageEvent> failing = batches[b];
            failing.push_back(event("zai-1", UsageProviderKind::zai, local(4, 12), "glm", 1, 0, 0, 1, 1.0));
            EXPECT_THROW(store_->recordImportedEvents(failing), HistoryStoreError);
            db.exec("DROP TRIGGER failZai");
        }
        store_->recordImportedEvents(batches[b]);
        EXPECT_EQ(all()[0].requestCount, static_cast<int64_t>(6 + 5 * b)) << "after batch " << b;
    }

    std::vector<ImportedUsageEvent> finalEvents;
    for (const auto& batch : batches) {
        for (const ImportedUsageEvent& e : batch) {
            if (e.id != "solo" && e.id != "e1" && e.id != "e2") finalEvents.push_back(e);
        }
    }
    finalEvents.push_back(grownSolo);
    finalEvents.push_back(grownE1);
    finalEvents.push_back(batches[0][2]);  // e2 as first stored: the smaller copy is skipped
    TempDir otherDir;
    UsageHistoryStore summedAtOnce(otherDir / "usage-history.sqlite");
    summedAtOnce.recordImportedEvents(finalEvents);
    const auto expected = summedAtOnce.dailySummaries(*calendar_.date(2000, 1, 1));
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(all(), expected);
    EXPECT_EQ(all()[0].requestCount, 21);
    ASSERT_TRUE(all()[0].modelTokens);
    EXPECT_EQ(all()[0].modelTokens->count("solo-model"), 0u);  // its only event moved to gpt-5
    EXPECT_EQ(all()[0].modelTokens->at("o3"), 412);
}

TEST_P(HistoryStoreTest, AGroupOfBatchesLeavesTheRowsOfItsStoredBatchesOrNothing) {
    // Rows are rebuilt when a group commits: they must equal what the same batches stored
    // one by one make, and a group that does not commit must leave the rows it found.
    const auto e = [&](const char* id, int day, int hour, const char* model, int64_t output, double cost) {
        return event(id, UsageProviderKind::openAI, local(day, hour), std::string(model), 10, 2, 0, output, cost);
    };
    const std::vector<ImportedUsageEvent> before = {e("a", 4, 9, "gpt-5", 5, 0.25), e("b", 4, 10, "o3", 7, 0.5)};
    const std::vector<std::vector<ImportedUsageEvent>> group = {
        {e("c", 4, 11, "gpt-5", 3, 0.125), e("d", 5, 9, "o3", 1, 0.1)},
        {e("a", 4, 9, "o3", 50, 1.5), e("f", 6, 8, "gpt-5", 2, 0.2), e("c", 4, 11, "gpt-5", 1, 9.0)},
        {e("g", 5, 12, "gpt-5", 4, 0.3)},
    };
    const ImportedUsageEvent broken = e("broken", 6, 9, "gpt-5", 1, 1.0);
    // The group holds the write lock, so a refusing trigger is set up before it begins.
    const auto trigger = [&](const std::string& sql) {
        SQLite::Database db(path_, SQLite::OPEN_READWRITE);
        db.exec(sql);
    };
    enum class End { commitAfterAFailedBatch, rollback, dailyWriteFailsAtCommit };
    const struct {
        const char* name;
        End end;
    } cases[] = {
        {"a failed batch in the group, then commit", End::commitAfterAFailedBatch},
        {"rolled back", End::rollback},
        {"a daily row cannot be written at commit", End::dailyWriteFailsAtCommit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_.reset();
        std::filesystem::remove(path_);
        std::filesystem::remove(path_.string() + "-wal");
        store_ = std::make_unique<UsageHistoryStore>(path_);
        store_->recordImportedEvents(before);
        const auto found = all();

        TempDir otherDir;
        UsageHistoryStore oneByOne(otherDir / "usage-history.sqlite");
        oneByOne.recordImportedEvents(before);
        if (c.end == End::commitAfterAFailedBatch) {
            trigger(
                "CREATE TRIGGER refuse BEFORE INSERT ON importedUsageEvent WHEN NEW.id = 'broken' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        } else if (c.end == End::dailyWriteFailsAtCommit) {
            trigger("CREATE TRIGGER refuse BEFORE UPDATE ON dailyUsage BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }
        store_->beginBatchGroup();
        for (size_t b = 0; b < group.size(); ++b) {
            if (b == 1 && c.end == End::commitAfterAFailedBatch) {
                std::vector<ImportedUsageEvent> failing = group[b];
                failing.push_back(broken);
                EXPECT_THROW(store_->recordImportedEvents(failing), HistoryStoreError);
            }
            const auto result = store_->recordImportedEvents(group[b]);
            EXPECT_EQ(result.updatedDayKeys, oneByOne.recordImportedEvents(group[b]).updatedDayKeys) << "batch " << b;
        }
        switch (c.end) {
            case End::commitAfterAFailedBatch:
                store_->commitBatchGroup();
                EXPECT_EQ(all(), oneByOne.dailySummaries(*calendar_.date(2000, 1, 1)));
                EXPECT_EQ(all().size(), 3u);
                break;
            case End::rollback:
                store_->rollbackBatchGroup();
                EXPECT_EQ(all(), found);
                break;
            case End::dailyWriteFailsAtCommit:
                EXPECT_THROW(store_->commitBatchGroup(), HistoryStoreError);
                EXPECT_EQ(all(), found);
                EXPECT_EQ(query("SELECT count(*) FROM importedUsageEvent"), "2");
                break;
        }
        if (c.end != End::rollback) trigger("DROP TRIGGER refuse");
        // The store goes on from what it kept.
        store_->recordImportedEvents({e("late", 4, 20, "gpt-5", 1, 0.5)});
        oneByOne.recordImportedEvents({e("late", 4, 20, "gpt-5", 1, 0.5)});
        if (c.end == End::commitAfterAFailedBatch) {
            EXPECT_EQ(all(), oneByOne.dailySummaries(*calendar_.date(2000, 1, 1)));
        }
        EXPECT_EQ(row(UsageProviderKind::openAI, 4)->requestCount, c.end == End::commitAfterAFailedBatch ? 4 : 3);
    }
}

// A failed batch of a group is taken back by deleting the rows it inserted; when even that
// fails, the whole group is rolled back and its commit reports it, leaving what was stored
// before the group.
TEST_P(HistoryStoreTest, ABatchThatCannotBeTakenBackLosesItsGroup) {
    const auto e = [&](const char* id, int hour) {
        return event(id, UsageProviderKind::openAI, local(4, hour), std::string("gpt-5"), 1, 0, 0, 1, 0.5);
    };
    store_->recordImportedEvents({e("before", 8)});
    {
        SQLite::Database db(path_, SQLite::OPEN_READWRITE);
        db.exec(
            "CREATE TRIGGER refuseInsert BEFORE INSERT ON importedUsageEvent WHEN NEW.id = 'broken' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        db.exec(
            "CREATE TRIGGER refuseDelete BEFORE DELETE ON importedUsageEvent "
            "BEGIN SELECT RAISE(ABORT, 'kept'); END");
    }
    store_->beginBatchGroup();
    store_->recordImportedEvents({e("first", 9)});
    EXPECT_THROW(store_->recordImportedEvents({e("second", 10), e("broken", 11)}), HistoryStoreError);
    EXPECT_THROW(store_->commitBatchGroup(), HistoryStoreError);
    EXPECT_EQ(query("SELECT group_concat(id) FROM importedUsageEvent"), "before");
    EXPECT_EQ(row(UsageProviderKind::openAI, 4)->requestCount, 1);
    // The store goes on from what it kept.
    store_->recordImportedEvents({e("after", 12)});
    EXPECT_EQ(row(UsageProviderKind::openAI, 4)->requestCount, 2);
}

// The definitions of the event table's indexes as SQLite keeps them, by name.
std::string eventIndexDefinitions(const std::filesystem::path& path) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    return test::queryText(
        db,
        "SELECT ifnull(group_concat(name || ': ' || sql, '; '), '') FROM (SELECT name, sql FROM sqlite_master "
        "WHERE type = 'index' AND tbl_name = 'importedUsageEvent' AND sql IS NOT NULL ORDER BY name)");
}

// A first import stores its events without the event indexes and builds them when it makes
// its events durable; meanwhile every row must come out as batches stored one by one into a
// table with its indexes make them: across groups, with and without a failed batch, with
// grown usage and a day whose row held an official cost until the phone replaced it.
TEST_P(HistoryStoreTest, AFirstImportBuildsTheEventIndexesAtTheEndAndRowsComeOutTheSame) {
    const auto e = [&](const char* id, int day, int hour, const char* model, int64_t output, double cost) {
        return event(id, UsageProviderKind::openAI, local(day, hour), std::string(model), 10, 2, 0, output, cost);
    };
    const std::vector<std::vector<ImportedUsageEvent>> firstGroup = {
        {e("a", 4, 9, "gpt-5", 5, 0.25), e("b", 5, 10, "o3", 7, 0.5), e("b", 5, 10, "o3", 9, 0.75)},
        {e("c", 5, 11, "gpt-5", 3, 0.125), e("a", 4, 9, "o3", 50, 1.5), e("d", 6, 8, "gpt-5", 2, 0.2)},
    };
    const std::vector<ImportedUsageEvent> secondGroup = {e("f", 4, 20, "gpt-5", 1, 0.5), e("c", 5, 11, "o3", 30, 2.0),
                                                         e("g", 7, 1, "gpt-5", 4, 0.3)};
    for (const bool failedBatch : {false, true}) {
        SCOPED_TRACE(failedBatch ? "with a failed batch" : "without a failed batch");
        store_.reset();
        std::filesystem::remove(path_);
        std::filesystem::remove(path_.string() + "-wal");
        store_ = std::make_unique<UsageHistoryStore>(path_);
        TempDir otherDir;
        UsageHistoryStore oneByOne(otherDir / "usage-history.sqlite");
        const std::string indexes = eventIndexDefinitions(otherDir / "usage-history.sqlite");
        ASSERT_NE(indexes, "");
        const auto both = [&](const std::function<void(UsageHistoryStore&)>& step) {
            step(*store_);
            step(oneByOne);
        };
        const auto sameRows = [&] { EXPECT_EQ(all(), oneByOne.dailySummaries(*calendar_.date(2000, 1, 1))); };
        both([&](UsageHistoryStore& s) {
            s.saveDailySummaries({phoneSummary(UsageProviderKind::openAI, dayStart(4), UsageCostSource::official)});
        });
        if (failedBatch) {
            SQLite::Database db(path_, SQLite::OPEN_READWRITE);
            db.exec(
                "CREATE TRIGGER refuse BEFORE INSERT ON importedUsageEvent WHEN NEW.id = 'broken' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }
        store_->beginBatchGroup();
        for (size_t b = 0; b < firstGroup.size(); ++b) {
            if (failedBatch && b == 1) {
                EXPECT_THROW(
                    store_->recordImportedEvents({e("x", 6, 9, "gpt-5", 1, 1.0), e("broken", 6, 9, "gpt-5", 1, 1.0)}),
                    HistoryStoreError);
            }
            EXPECT_EQ(store_->recordImportedEvents(firstGroup[b]).updatedDayKeys,
                      oneByOne.recordImportedEvents(firstGroup[b]).updatedDayKeys);
        }
        store_->commitBatchGroup();
        EXPECT_EQ(eventIndexDefinitions(path_), "");
        sameRows();
        EXPECT_EQ(row(UsageProviderKind::openAI, 4)->costSource, UsageCostSource::official);

        // The phone replaces the official row; the next events of that day rebuild it from all.
        both([&](UsageHistoryStore& s) {
            s.saveDailySummaries({phoneSummary(UsageProviderKind::openAI, dayStart(4), UsageCostSource::estimated)});
        });
        store_->beginBatchGroup();
        EXPECT_EQ(store_->recordImportedEvents(secondGroup).updatedDayKeys,
                  oneByOne.recordImportedEvents(secondGroup).updatedDayKeys);
        store_->commitBatchGroup();
        sameRows();
        EXPECT_EQ(row(UsageProviderKind::openAI, 4)->requestCount, 2);

        store_->makeDurable();
        EXPECT_EQ(eventIndexDefinitions(path_), indexes);
        EXPECT_EQ(query("SELECT count(*) FROM importedUsageEvent"), "6");
        // Later groups keep the indexes.
        store_->beginBatchGroup();
        store_->recordImportedEvents({e("h", 7, 2, "gpt-5", 1, 0.1)});
        store_->commitBatchGroup();
        EXPECT_EQ(eventIndexDefinitions(path_), indexes);
        if (failedBatch) {
            SQLite::Database db(path_, SQLite::OPEN_READWRITE);
            db.exec("DROP TRIGGER refuse");
        }
    }
}

// A first import cut short leaves the event indexes out: the process ended before the import
// made its events durable, or a stop request (Quit) was met before or while that built them,
// which ends the build and still makes the events durable (the file alone holds them). The
// events stay counted in their days, the next opening builds the indexes, and the events stored
// after count with them.
TEST_P(HistoryStoreTest, AFirstImportCutShortHasItsIndexesBuiltByTheNextOpening) {
    TempDir otherDir;
    UsageHistoryStore withIndexes(otherDir / "usage-history.sqlite");
    const std::string indexes = eventIndexDefinitions(otherDir / "usage-history.sqlite");
    constexpr int kEvents = 1000;  // enough for SQLite to ask many times while it builds
    const struct {
        const char* name;
        std::optional<int> answersBeforeStop;  // none: no stop, the process ends first
    } cases[] = {
        {"the process ended first", std::nullopt},
        {"a stop asked before the build", 0},
        {"a stop asked during the build", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_.reset();
        for (const char* suffix : {"", "-wal", "-journal"}) std::filesystem::remove(path_.string() + suffix);
        store_ = std::make_unique<UsageHistoryStore>(path_);
        store_->beginBatchGroup();
        for (int batch = 0; batch < kEvents / 500; ++batch) {
            std::vector<ImportedUsageEvent> events;
            for (int n = batch * 500; n < (batch + 1) * 500; ++n) {
                events.push_back(
                    event("e" + std::to_string(n), UsageProviderKind::openAI, local(4, 9), "gpt-5", 10, 0, 0, 5, 0.25));
            }
            store_->recordImportedEvents(events);
        }
        store_->commitBatchGroup();
        if (c.answersBeforeStop) {
            int asked = 0;
            EXPECT_FALSE(store_->makeDurable([&] { return asked++ >= *c.answersBeforeStop; }));
            EXPECT_GT(asked, *c.answersBeforeStop);
            EXPECT_EQ(eventIndexDefinitions(path_), "");
            EXPECT_EQ(row(UsageProviderKind::openAI, 4)->requestCount, kEvents);
            TempDir copy;
            std::filesystem::copy_file(path_, copy / "copy.sqlite");
            SQLite::Database db(copy / "copy.sqlite", SQLite::OPEN_READONLY);
            EXPECT_EQ(test::queryText(db, "SELECT count(*) FROM importedUsageEvent"), std::to_string(kEvents));
        }
        store_.reset();
        EXPECT_EQ(eventIndexDefinitions(path_), "");

        store_ = std::make_unique<UsageHistoryStore>(path_);
        EXPECT_EQ(eventIndexDefinitions(path_), indexes);
        store_->recordImportedEvents({event("b", UsageProviderKind::openAI, local(4, 10), "gpt-5", 10, 0, 0, 5, 0.25)});
        EXPECT_EQ(row(UsageProviderKind::openAI, 4)->requestCount, kEvents + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, HistoryStoreTest,
                         testing::Values(Zone{"Europe/Berlin", "2025-03-03 23:00:00.000"},
                                         Zone{"America/New_York", "2025-03-04 05:00:00.000"}),
                         [](const testing::TestParamInfo<Zone>& zone) {
                             const std::string name = zone.param.name;
                             return name.substr(0, name.find('/'));
                         });

// Only a file SQLite calls damaged or no database is taken for damaged: the pipeline sets
// such a file aside, never one it merely cannot reach.
TEST(HistoryStoreOpeningTest, FailsWithAClearErrorWhenTheFileCannotBeADatabase) {
    TempDir dir;
    const struct {
        const char* name;
        std::filesystem::path path;
        bool damaged;
    } cases[] = {
        {"missing folder", dir / "missing-folder" / "usage-history.sqlite", false},
        {"not a database", dir / "usage-history.sqlite", true},
    };
    test::writeFile(dir / "usage-history.sqlite", std::string(4096, 'x'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            UsageHistoryStore store(c.path);
            ADD_FAILURE() << "the store opened";
        } catch (const HistoryStoreError& error) {
            EXPECT_EQ(error.meansDamagedFile(), c.damaged) << error.what();
        }
    }
}

// A damaged file goes aside with its log and journal under the names SQLite pairs with the
// copy; leftovers of an older copy go, so that neither the new file nor the copy reads
// another file's log. A file a store holds open stays where it is.
TEST(HistoryStoreOpeningTest, ADamagedFileIsSetAsideWithItsLogAndJournal) {
    TempDir dir;
    const auto path = dir / "usage-history.sqlite";
    const std::string kept = path.string() + ".damaged";
    const auto exists = [](const std::string& file) { return std::filesystem::exists(file); };
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;  // suffix of the file's name: contents
        std::map<std::string, std::string> after;
    };
    const Case cases[] = {
        {"with its log, journal and index",
         {{"", "file"}, {"-wal", "log"}, {"-journal", "journal"}, {"-shm", "index"}, {".damaged-wal", "older log"}},
         {{".damaged", "file"}, {".damaged-wal", "log"}, {".damaged-journal", "journal"}}},
        {"alone, beside an older copy",
         {{"", "file"},
          {".damaged", "older"},
          {".damaged-wal", "older log"},
          {".damaged-journal", "older journal"},
          {".damaged-shm", "older index"}},
         {{".damaged", "file"}}},
    };
    const char* suffixes[] = {"",         "-wal",         "-journal",         "-shm",
                              ".damaged", ".damaged-wal", ".damaged-journal", ".damaged-shm"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : suffixes) std::filesystem::remove(path.string() + suffix);
        for (const auto& [suffix, contents] : c.before) test::writeFile(path.string() + suffix, contents);
        EXPECT_EQ(UsageHistoryStore::setAsideDamagedFile(path), std::filesystem::path(kept));
        for (const char* suffix : suffixes) {
            const auto expected = c.after.find(suffix);
            if (expected == c.after.end()) {
                EXPECT_FALSE(exists(path.string() + suffix)) << suffix;
            } else {
                EXPECT_EQ(test::readFile(path.string() + suffix), expected->second) << suffix;
            }
        }
        EXPECT_TRUE(UsageHistoryStore(path).createdAnew());
    }

    const UsageHistoryStore open(path);
    EXPECT_THROW(UsageHistoryStore::setAsideDamagedFile(path), HistoryStoreError);
    EXPECT_TRUE(exists(path.string()));
}

struct DateTextCase {
    double unixSeconds;
    const char* text;
};

// A second store on one file would keep its own sums of the days and write rows that miss
// the other's events; it is refused while the first is open.
TEST(HistoryStoreOpeningTest, ASecondOpeningOfTheSameFileFailsUntilTheFirstCloses) {
    TempDir dir;
    const auto path = dir / "usage-history.sqlite";
    auto first = std::make_unique<UsageHistoryStore>(path);
    for (const auto& spelling : {path, dir / "." / "usage-history.sqlite"}) {
        try {
            UsageHistoryStore second(spelling);
            ADD_FAILURE() << "a second store opened " << spelling;
        } catch (const HistoryStoreError& error) {
            EXPECT_NE(std::string(error.what()).find("already open in another store or process"), std::string::npos)
                << error.what();
        }
    }
    first.reset();
    EXPECT_NO_THROW(UsageHistoryStore again(path));
}

TEST(HistoryStoreOpeningTest, TellsWhetherTheEventTableHadToBeCreated) {
    TempDir dir;
    const auto path = dir / "usage-history.sqlite";
    const struct {
        const char* name;
        std::function<void()> before;
        bool createdAnew;
    } cases[] = {
        {"no file", [] {}, true},
        {"opened before", [] {}, false},
        {"replaced by an empty file", [&] { test::writeFile(path, ""); }, true},
        {"deleted", [&] { std::filesystem::remove(path); }, true},
    };
    for (const auto& c : cases) {
        c.before();
        EXPECT_EQ(UsageHistoryStore(path).createdAnew(), c.createdAnew) << c.name;
    }
}

// Import positions saved elsewhere name the history file they were read into by its
// identity. A new file has its identity before its event table is committed, and keeps it; a
// file from before identities gets one at its next opening; a file that never got its event
// table gets a new one at every opening, since no position can belong to it.
TEST(HistoryStoreOpeningTest, EveryHistoryFileHasAnIdentityOfItsOwn) {
    TempDir dir;
    const auto path = dir / "usage-history.sqlite";
    const auto storedIdentity = [&] {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        return test::queryText(db, "SELECT id FROM historyFile");
    };
    const struct {
        const char* name;
        std::function<void()> before;
        bool keepsIdentity;
        bool adopted;
    } cases[] = {
        {"new", [] {}, false, false},
        {"opened again", [] {}, true, false},
        {"from before identities",
         [&] {
             SQLite::Database db(path, SQLite::OPEN_READWRITE);
             db.exec("DROP TABLE historyFile");
         },
         false, true},
        {"opened again after adopting", [] {}, true, false},
        {"an identity but no event table yet",
         [&] {
             std::filesystem::remove(path);
             SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
             db.exec("CREATE TABLE historyFile (id TEXT NOT NULL PRIMARY KEY, carryOverPending BOOLEAN)");
             db.exec("INSERT INTO historyFile (id) VALUES ('an identity of no history')");
         },
         false, false},
        {"deleted", [&] { std::filesystem::remove(path); }, false, false},
    };
    std::string last = "an identity of no history";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        std::string identity;
        {
            const UsageHistoryStore store(path);
            identity = store.identity();
            EXPECT_EQ(store.identityAdopted(), c.adopted);
            EXPECT_EQ(identity.size(), 36u) << identity;
        }
        EXPECT_EQ(identity == last, c.keepsIdentity);
        EXPECT_EQ(storedIdentity(), identity);
        last = identity;
    }
}

// A history of six days of events, 150 a day, and a row the phone gave for a seventh day; the
// events' long file names spread them over some twenty pages. Returns its daily rows.
std::vector<DailyUsageSummary> writeSixDays(const std::filesystem::path& path) {
    UsageHistoryStore store(path);
    const std::string longName(300, 'n');
    for (int day = 1; day <= 6; ++day) {
        std::vector<ImportedUsageEvent> batch;
        for (int i = 0; i < 150; ++i) {
            ImportedUsageEvent e =
                event(usageEventIdentifier("event-" + std::to_string(day) + "-" + std::to_string(i)),
                      UsageProviderKind::anthropic, Date::fromUnixSeconds(1772323200 + (day - 1) * 86400 + i * 60),
                      i % 3 ? "claude-sonnet-4" : "x", 10 + i, i, 1, 5,
                      i % 2 ? std::optional<double>(0.25 * i) : std::nullopt);
            e.sourceFileName = longName;
            batch.push_back(std::move(e));
        }
        store.recordImportedEvents(batch);
    }
    store.saveDailySummaries({phoneSummary(UsageProviderKind::anthropic, Date::fromUnixSeconds(1772323200 + 7 * 86400),
                                           UsageCostSource::official)});
    store.makeDurable();
    return store.dailySummaries(Date::distantPast());
}

// Rows a damaged table hands out: a page whose rowids go back (its cells out of order), alone or
// with a page that cannot be read after it. The reader hands out each row at most once, in
// rowid order, and ends, losing no more than the rows of the damaged pages.
TEST(DamagedHistoryReaderTest, HandsOutEachRowAtMostOnceAndEnds) {
    TempDir dir;
    const auto source = dir / "source.sqlite";
    writeSixDays(source);
    const std::vector<int64_t> leaves = test::leafPagesInRowidOrder(source, "importedUsageEvent");
    ASSERT_GE(leaves.size(), 8u);
    const size_t perPage = 900 / leaves.size() + 1;
    const size_t middle = leaves.size() / 2;
    const auto path = dir / "usage-history.sqlite.damaged";
    const struct {
        const char* name;
        std::function<void()> damage;
        size_t damagedPages;
    } cases[] = {
        {"a page whose rowids go back", [&] { test::reverseCellOrder(path, leaves[middle]); }, 1},
        {"a page whose rowids go back, one that cannot be read after it",
         [&] {
             test::reverseCellOrder(path, leaves[middle]);
             test::garblePageNumber(path, leaves[middle + 1]);
         },
         2},
        {"every other page's rowids going back, and a page that cannot be read",
         [&] {
             for (size_t page = 1; page + 1 < leaves.size(); page += 2) test::reverseCellOrder(path, leaves[page]);
             test::garblePageNumber(path, leaves[middle]);
         },
         leaves.size() / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
        c.damage();
        std::vector<int64_t> handed;
        DamagedHistoryReader reader(path);
        EXPECT_NO_THROW(reader.forEachReadableRow("importedUsageEvent", "id", [&](sqlite3_stmt* row) {
            const int64_t rowid = sqlite3_column_int64(row, 1);
            if (!handed.empty() && rowid <= handed.back()) {
                throw std::runtime_error("rowid " + std::to_string(rowid) + " handed out after " +
                                         std::to_string(handed.back()));
            }
            handed.push_back(rowid);
            return true;
        }));
        ASSERT_FALSE(handed.empty());
        EXPECT_GE(handed.front(), 1);
        EXPECT_EQ(handed.back(), 900);
        EXPECT_GE(handed.size() + c.damagedPages * perPage, 900u);
    }
}

// A history that replaces a damaged one gets what the damaged one still yields: the events it
// can read, each as it was, and for each day whose events it cannot all read, that day's row as
// it was. The phone's row is not carried over (it comes back with the next sync). Every whole
// page a copy cut short still holds is read (a page it holds only in part is missing, not read
// as zeros), and so is a copy whose header alone is lost. A page on a spot of the disk that
// cannot be read is passed over like a damaged one. An event whose identifier was damaged
// names no event of the logs, and one whose text holds a NUL byte was damaged too: neither is
// carried over. The carry-over is done once, and its copy then says so by its name.
TEST(HistoryStoreOpeningTest, AReplacementCarriesOverWhatTheDamagedFileStillYields) {
    const test::ScopedTimeZone zone("UTC");
    TempDir dir;
    const auto source = dir / "source.sqlite";
    std::vector<DailyUsageSummary> localDays = writeSixDays(source);
    ASSERT_EQ(localDays.size(), 7u);
    localDays.pop_back();  // the phone's
    std::string someIdentifier;
    int64_t eventsRoot = 0;
    {
        SQLite::Database db(source, SQLite::OPEN_READONLY);
        someIdentifier = test::queryText(db, "SELECT id FROM importedUsageEvent WHERE rowid = 450");
        eventsRoot =
            std::stoll(test::queryText(db, "SELECT rootpage FROM sqlite_master WHERE name = 'importedUsageEvent'"));
    }
    const std::vector<std::string> sourceEvents = test::tableRows(source, "importedUsageEvent");
    const std::string model = "claude-sonnet-4";
    const std::vector<int64_t> leaves = test::leafPagesInRowidOrder(source, "importedUsageEvent");
    const auto path = dir / "usage-history.sqlite";
    const auto cut = [&](uintmax_t bytes) { std::filesystem::resize_file(path, bytes); };
    const uintmax_t size = std::filesystem::file_size(source);
    enum class Events { some, none, all };
    const struct {
        const char* name;
        std::function<bool()> damage;
        Events events;
        size_t days;                                                    // of the six, each as it was
        std::function<void(test::ScopedFillingDisk&)> fault = nullptr;  // of the copy's disk
    } cases[] = {
        {"a page of events", [&] { return test::garblePage(path, "importedUsageEvent", "leaf"); }, Events::some, 6},
        {"the root page of the events", [&] { return test::garblePage(path, "importedUsageEvent", "internal"); },
         Events::none, 6},
        {"a page of an event index",
         [&] { return test::garblePage(path, "sqlite_autoindex_importedUsageEvent_1", "leaf"); }, Events::all, 6},
        {"its header zeroed",
         [&] {
             test::zeroHeader(path);
             return true;
         },
         Events::all, 6},
        {"its last page cut off",
         [&] {
             cut(size - 16384);
             return true;
         },
         Events::all, 6},
        {"cut to half",
         [&] {
             cut(size / 2 / 16384 * 16384);
             return true;
         },
         Events::some, 6},
        {"cut inside a page of events, in an event's counts",
         [&] {
             const std::vector<int64_t> models = test::offsetsOnPages(path, "importedUsageEvent", model);
             if (models.empty()) return false;
             cut(static_cast<uintmax_t>(models.back()) + model.size());
             return true;
         },
         Events::some, 6},
        {"a page of events on a spot of the disk that cannot be read", [] { return true; }, Events::some, 6,
         [&](test::ScopedFillingDisk& disk) {
             disk.failReadsOf(".damaged", SQLITE_IOERR_READ, (leaves.at(leaves.size() / 2) - 1) * 16384, 16384);
         }},
        {"the root page of the events on a spot of the disk that cannot be read", [] { return true; }, Events::none, 6,
         [&](test::ScopedFillingDisk& disk) {
             disk.failReadsOf(".damaged", SQLITE_IOERR_READ, (eventsRoot - 1) * 16384, 16384);
         }},
        {"an event's model holding a NUL byte",
         [&] {
             std::string damaged = model;
             damaged[6] = '\0';
             return test::replaceOnPage(path, "importedUsageEvent", model, damaged);
         },
         Events::some, 6},
        {"an event identifier damaged (an upper-case digit)",
         [&] {
             std::string damaged = someIdentifier;
             damaged[10] = damaged[10] >= 'a' ? static_cast<char>(damaged[10] - 'a' + 'A') : 'A';
             return test::garblePage(path, "sqlite_autoindex_importedUsageEvent_1", "leaf") &&
                    test::replaceOnPage(path, "importedUsageEvent", someIdentifier, damaged);
         },
         Events::some, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm", ".damaged", ".damaged-carried"}) {
            std::filesystem::remove(path.string() + suffix);
        }
        std::filesystem::copy_file(source, path);
        ASSERT_TRUE(c.damage());
        const std::string damaged = test::readFile(path);
        UsageHistoryStore::setAsideDamagedFile(path);
        std::optional<test::ScopedFillingDisk> disk;
        if (c.fault) c.fault(disk.emplace());
        {
            UsageHistoryStore store(path, true);
            ASSERT_TRUE(store.carryOver().has_value());
            const UsageHistoryStore::CarryOver& carried = *store.carryOver();
            EXPECT_EQ(carried.failure, std::nullopt);
            EXPECT_EQ(carried.days, static_cast<int64_t>(c.days));
            switch (c.events) {
                case Events::some:
                    EXPECT_GT(carried.events, 0);
                    EXPECT_LT(carried.events, 900);
                    EXPECT_GT(carried.dailyRows, 0);
                    EXPECT_LE(carried.dailyRows, static_cast<int64_t>(c.days));
                    break;
                case Events::none:
                    EXPECT_EQ(carried.events, 0);
                    EXPECT_EQ(carried.dailyRows, static_cast<int64_t>(c.days));
                    break;
                case Events::all:
                    EXPECT_EQ(carried.events, 900);
                    EXPECT_EQ(carried.dailyRows, 0);
                    break;
            }
            const std::vector<DailyUsageSummary> days = store.dailySummaries(Date::distantPast());
            EXPECT_EQ(days.size(), c.days);
            for (const DailyUsageSummary& day : days) {
                EXPECT_NE(std::find(localDays.begin(), localDays.end(), day), localDays.end())
                    << historyDateText(day.day);
            }
        }
        disk.reset();
        for (const std::string& event : test::tableRows(path, "importedUsageEvent")) {
            EXPECT_NE(std::find(sourceEvents.begin(), sourceEvents.end(), event), sourceEvents.end()) << event;
        }
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".damaged"));
        EXPECT_EQ(test::readFile(path.string() + ".damaged-carried"), damaged);
        for (const char* copy : {".damaged-with-header", ".damaged-whole-pages"}) {
            EXPECT_FALSE(std::filesystem::exists(path.string() + copy));
        }
        EXPECT_FALSE(UsageHistoryStore(path).carryOver().has_value());
        EXPECT_EQ(test::integrityCheck(path), "ok");
    }
}

// Six days' history (writeSixDays) in a folder of its own, to be set aside as the damaged copy
// of the history at `path`, and what the tests ask of that history.
struct DamagedSixDays {
    test::ScopedTimeZone zone{"UTC"};
    TempDir dir;
    std::filesystem::path path = dir / "usage-history.sqlite";
    std::string copy = path.string() + ".damaged";
    std::filesystem::path source = dir / "source.sqlite";
    std::vector<DailyUsageSummary> localDays = [this] {
        std::vector<DailyUsageSummary> days = writeSixDays(source);
        days.pop_back();  // the phone's
        return days;
    }();

    // Removes the history and its copies, with their logs.
    void removeHistory() const {
        for (const char* suffix : {"", "-wal", "-shm", ".damaged", ".damaged-carried"}) {
            std::filesystem::remove(path.string() + suffix);
        }
    }
    std::string stored(const std::string& sql) const {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        return test::queryText(db, sql);
    }
    std::string pending() const { return stored("SELECT carryOverPending FROM historyFile"); }
};

// A carry-over that did not end fails no opening; the file keeps its mark, the copy its name,
// and the next opening carries over (finding stored what was stored before). It is left
// undone when the process ends before it is done, even before the new file got its mark; when
// its writes fail; and when the copy cannot be read for another reason than its damage (what
// it read before stays stored): none of these loses the days only the copy holds. Once done
// it is never done again, not even into a new history beside the copy.
TEST(HistoryStoreOpeningTest, ACarryOverLeftUndoneIsDoneByTheNextOpening) {
    const DamagedSixDays h;
    const auto markedNewFile = [&] {
        UsageHistoryStore(h.path).makeDurable();  // a new file, as a replacement's opening leaves it
        SQLite::Database db(h.path, SQLite::OPEN_READWRITE);
        db.exec("UPDATE historyFile SET carryOverPending = 1");
    };
    const struct {
        const char* name;
        std::function<void()> leave;                          // the new file as the process left it
        std::function<void(test::ScopedFillingDisk&)> fault;  // of the first opening
        bool readInPart = false;                              // the copy, before the fault
    } cases[] = {
        {"the process ended", markedNewFile, nullptr},
        {"the process ended before it made the new file", [] {}, nullptr},
        {"the process ended after it made the new file empty", [&] { test::writeFile(h.path, ""); }, nullptr},
        {"its writes failed", markedNewFile, [](test::ScopedFillingDisk& disk) { disk.fillAtWrite(1); }},
        {"the copy could not be opened", markedNewFile,
         [](test::ScopedFillingDisk& disk) { disk.refuseOpening(".damaged"); }},
        {"reading the copy failed", markedNewFile,
         [](test::ScopedFillingDisk& disk) { disk.failReads(".damaged", SQLITE_IOERR_READ); }},
        {"reading the copy failed half-way, and every read after it", markedNewFile,
         [](test::ScopedFillingDisk& disk) { disk.failReads(".damaged", SQLITE_IOERR_READ, 12); }, true},
        {"reading the copy ran out of memory", markedNewFile,
         [](test::ScopedFillingDisk& disk) { disk.failReads(".damaged", SQLITE_NOMEM, 8); }, true},
        {"the copy was busy", markedNewFile,
         [](test::ScopedFillingDisk& disk) { disk.failReads(".damaged", SQLITE_BUSY, 8); }, true},
        {"the copy's disk was full", markedNewFile,
         [](test::ScopedFillingDisk& disk) { disk.failReads(".damaged", SQLITE_FULL, 8); }, true},
    };
    const auto storedEvents = [&] { return h.stored("SELECT count(*) FROM importedUsageEvent"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.removeHistory();
        c.leave();
        std::filesystem::copy_file(h.source, h.copy);
        if (c.fault) {
            test::ScopedFillingDisk disk;
            c.fault(disk);
            std::optional<UsageHistoryStore::CarryOver> carried;
            ASSERT_NO_THROW(carried = UsageHistoryStore(h.path).carryOver());
            EXPECT_TRUE(carried.has_value() && carried->failure.has_value());
            EXPECT_EQ(h.pending(), "1");
            EXPECT_TRUE(std::filesystem::exists(h.copy));
            if (c.readInPart) {
                EXPECT_GT(std::stoi(storedEvents()), 0);
            }
        }
        {
            UsageHistoryStore store(h.path);
            EXPECT_TRUE(store.carryOver().has_value() && !store.carryOver()->failure);
            EXPECT_EQ(store.dailySummaries(Date::distantPast()), h.localDays);
        }
        EXPECT_EQ(h.pending(), "NULL");
        EXPECT_EQ(storedEvents(), "900");
        EXPECT_FALSE(std::filesystem::exists(h.copy));
        EXPECT_TRUE(std::filesystem::exists(h.copy + "-carried"));
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(h.path.string() + suffix);
        EXPECT_FALSE(UsageHistoryStore(h.path).carryOver().has_value());
    }
}

// A read of the damaged copy that the disk refuses is a failed read, whether SQLite reports it
// as one (SQLITE_IOERR_READ) or as damage (errno EIO comes out as SQLITE_CORRUPT). A read that
// fails once costs nothing; a page whose reads always fail is passed over like a damaged one,
// also when it is the last page read; a disk from which no read succeeds any more, one that
// did not answer for a while, a page whose reads failed only at first, or a first page that
// cannot be read, keeps the copy's mark, and the next opening, with the disk back, carries
// over the rest.
TEST(HistoryStoreOpeningTest, AReadTheDiskRefusesIsNotTakenForDamage) {
    const DamagedSixDays h;
    const std::vector<std::string> sourceEvents = test::tableRows(h.source, "importedUsageEvent");
    const std::vector<int64_t> eventPages = test::leafPagesInRowidOrder(h.source, "importedUsageEvent");
    const std::vector<int64_t> dailyPages = test::leafPagesInRowidOrder(h.source, "dailyUsage");
    ASSERT_GE(eventPages.size(), 8u);
    ASSERT_FALSE(dailyPages.empty());
    const auto pageAt = [](int64_t page) { return (page - 1) * int64_t{16384}; };
    enum class Outcome { lostOnePage, everyEvent, keepsTheMark };
    const struct {
        const char* name;
        std::function<void(test::ScopedFillingDisk&, int)> fault;
        Outcome outcome;
        bool readInPart = false;  // when it keeps the mark: some events were read before the failure
    } cases[] = {
        {"a page of events in the middle, every read of it failing",
         [&](test::ScopedFillingDisk& disk, int failure) {
             disk.failReadsOf(".damaged", failure, pageAt(eventPages[eventPages.size() / 2]), 16384);
         },
         Outcome::lostOnePage},
        {"one read of a page of events failing once",
         [](test::ScopedFillingDisk& disk, int failure) { disk.failOneRead(".damaged", failure, 12); },
         Outcome::everyEvent},
        {"the last page of the daily rows, read last, every read of it failing",
         [&](test::ScopedFillingDisk& disk, int failure) {
             disk.failReadsOf(".damaged", failure, pageAt(dailyPages.back()), 16384);
         },
         Outcome::everyEvent},
        {"every read from half-way on failing, a disk gone",
         [](test::ScopedFillingDisk& disk, int failure) { disk.failReads(".damaged", failure, 12); },
         Outcome::keepsTheMark, true},
        {"20 reads from half-way on failing, a disk that did not answer for a while",
         [](test::ScopedFillingDisk& disk, int failure) { disk.failReads(".damaged", failure, 12, 20); },
         Outcome::keepsTheMark, true},
        {"the first 5 reads of a page of events in the middle failing",
         [&](test::ScopedFillingDisk& disk, int failure) {
             disk.failReadsOf(".damaged", failure, pageAt(eventPages[eventPages.size() / 2]), 16384, 5);
         },
         Outcome::keepsTheMark, true},
        {"the first page, which holds the tables' definitions, every read of it failing",
         [](test::ScopedFillingDisk& disk, int failure) { disk.failReadsOf(".damaged", failure, 0, 16384); },
         Outcome::keepsTheMark},
    };
    const struct {
        const char* name;
        int failure;
    } failures[] = {
        {"SQLITE_IOERR_READ", SQLITE_IOERR_READ},
        {"errno EIO", test::systemReadError(EIO)},
    };
    for (const auto& c : cases) {
        for (const auto& failure : failures) {
            SCOPED_TRACE(std::string(c.name) + ", " + failure.name);
            h.removeHistory();
            std::filesystem::copy_file(h.source, h.path);
            UsageHistoryStore::setAsideDamagedFile(h.path);
            {
                test::ScopedFillingDisk disk;
                c.fault(disk, failure.failure);
                UsageHistoryStore store(h.path, true);
                ASSERT_TRUE(store.carryOver().has_value());
                const UsageHistoryStore::CarryOver& carried = *store.carryOver();
                switch (c.outcome) {
                    case Outcome::lostOnePage:
                        EXPECT_EQ(carried.failure, std::nullopt);
                        EXPECT_GE(carried.events, 900 - static_cast<int64_t>(900 / eventPages.size() + 1));
                        EXPECT_LT(carried.events, 900);
                        EXPECT_GT(carried.dailyRows, 0);
                        break;
                    case Outcome::everyEvent:
                        EXPECT_EQ(carried.failure, std::nullopt);
                        EXPECT_EQ(carried.events, 900);
                        EXPECT_EQ(carried.dailyRows, 0);
                        break;
                    case Outcome::keepsTheMark:
                        EXPECT_NE(carried.failure, std::nullopt);
                        break;
                }
                if (c.outcome != Outcome::keepsTheMark) {
                    EXPECT_EQ(carried.days, 6);
                    EXPECT_EQ(store.dailySummaries(Date::distantPast()), h.localDays);
                }
            }
            for (const std::string& event : test::tableRows(h.path, "importedUsageEvent")) {
                EXPECT_NE(std::find(sourceEvents.begin(), sourceEvents.end(), event), sourceEvents.end()) << event;
            }
            if (c.outcome == Outcome::keepsTheMark) {
                // What was read before the failure stays.
                const int events = std::stoi(h.stored("SELECT count(*) FROM importedUsageEvent"));
                EXPECT_EQ(events > 0, c.readInPart) << events;
                EXPECT_LT(events, 900);
                EXPECT_EQ(h.pending(), "1");
                EXPECT_TRUE(std::filesystem::exists(h.copy));
                UsageHistoryStore store(h.path);  // the disk is back
                ASSERT_TRUE(store.carryOver().has_value());
                EXPECT_EQ(store.carryOver()->failure, std::nullopt);
                EXPECT_EQ(store.dailySummaries(Date::distantPast()), h.localDays);
                EXPECT_EQ(h.stored("SELECT count(*) FROM importedUsageEvent"), "900");
            }
            EXPECT_EQ(h.pending(), "NULL");
            EXPECT_FALSE(std::filesystem::exists(h.copy));
            EXPECT_TRUE(std::filesystem::exists(h.copy + "-carried"));
        }
    }
}

// A copy on a disk that stops answering part-way through its reading, on a real file system:
// the pages read before are still in the kernel's cache, the first among them, so only a read
// that reaches the disk tells that it is gone. The copy keeps its mark, and the next opening,
// with the disk back, carries over every day.
TEST(HistoryStoreOpeningTest, ACopyWhoseDiskStopsAnsweringKeepsItsMark) {
    const DamagedSixDays h;
    test::ScopedLoopDisk disk(h.dir / "loop");
    if (!disk.unavailable().empty()) GTEST_SKIP() << "no disk to cut: " << disk.unavailable();
    const std::filesystem::path onDisk = disk.mountPoint() / "usage-history.sqlite.damaged";
    std::filesystem::copy_file(h.source, onDisk);
    if (const std::string failure = disk.remountReadOnly(); !failure.empty()) {
        GTEST_SKIP() << "cannot mount the disk again: " << failure;
    }
    std::filesystem::create_symlink(onDisk, h.copy);
    {
        test::ScopedFillingDisk reads;
        std::string cut = "not cut";
        reads.beforeRead(".damaged", 12, [&] { cut = disk.cut(); });
        UsageHistoryStore store(h.path, true);
        ASSERT_EQ(cut, "");
        ASSERT_TRUE(store.carryOver().has_value());
        EXPECT_NE(store.carryOver()->failure, std::nullopt);
    }
    const int events = std::stoi(h.stored("SELECT count(*) FROM importedUsageEvent"));
    EXPECT_GT(events, 0);
    EXPECT_LT(events, 900);
    EXPECT_EQ(h.pending(), "1");
    EXPECT_TRUE(std::filesystem::is_symlink(h.copy));
    ASSERT_EQ(disk.restore(), "");
    {
        UsageHistoryStore store(h.path);
        ASSERT_TRUE(store.carryOver().has_value());
        EXPECT_EQ(store.carryOver()->failure, std::nullopt);
        EXPECT_EQ(store.dailySummaries(Date::distantPast()), h.localDays);
    }
    EXPECT_EQ(h.stored("SELECT count(*) FROM importedUsageEvent"), "900");
    EXPECT_EQ(h.pending(), "NULL");
}

// Commits reach the write-ahead log only; making them durable writes them into the
// database file and leaves no log behind.
TEST(HistoryStoreOpeningTest, MakingDurableEmptiesTheWriteAheadLog) {
    TempDir dir;
    const auto path = dir / "usage-history.sqlite";
    const std::filesystem::path wal = path.string() + "-wal";
    UsageHistoryStore store(path);
    store.recordImportedEvents(
        {event("a", UsageProviderKind::openAI, Date::fromUnixSeconds(1.7e9), "gpt-5", 1, 0, 0, 1, std::nullopt)});
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
    store.makeDurable();
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    // The database file alone holds the event.
    TempDir copy;
    std::filesystem::copy_file(path, copy / "copy.sqlite");
    SQLite::Database db(copy / "copy.sqlite", SQLite::OPEN_READONLY);
    EXPECT_EQ(test::queryText(db, "SELECT count(*) FROM importedUsageEvent"), "1");
}

// Groups that grow the log past a few MiB are copied into the database file beside the
// writes; whatever copy runs when the store makes its events durable must not make that
// fail, and the file alone must hold every event afterwards.
TEST(HistoryStoreOpeningTest, LogCopiedBesideTheWritesNeverFailsMakingDurable) {
    TempDir dir;
    const auto path = dir / "usage-history.sqlite";
    const std::filesystem::path wal = path.string() + "-wal";
    UsageHistoryStore store(path);
    const std::string longName(1500, 'n');
    int stored = 0;
    for (int group = 0; group < 6; ++group) {
        store.beginBatchGroup();
        std::vector<ImportedUsageEvent> batch;
        for (int i = 0; i < 3000; ++i, ++stored) {
            ImportedUsageEvent e = event("event-" + std::to_string(stored), UsageProviderKind::openAI,
                                         Date::fromUnixSeconds(1.7e9 + stored), "gpt-5", 1, 0, 0, 1, std::nullopt);
            e.sourceFileName = longName;
            batch.push_back(std::move(e));
        }
        store.recordImportedEvents(batch);
        store.commitBatchGroup();
        store.makeDurable();
        EXPECT_EQ(std::filesystem::file_size(wal), 0u) << group;
    }
    TempDir copy;
    std::filesystem::copy_file(path, copy / "copy.sqlite");
    SQLite::Database db(copy / "copy.sqlite", SQLite::OPEN_READONLY);
    EXPECT_EQ(test::queryText(db, "SELECT count(*) FROM importedUsageEvent"), std::to_string(stored));
    EXPECT_EQ(test::queryText(db, "PRAGMA integrity_check"), "ok");
}

// A first import writes its pages into the file as it goes, journaling what the file held
// before. A process killed half-way (after pages of its open group reached the file) must
// leave a history that opens whole, holds exactly the groups that committed, has its indexes
// and is back on the write-ahead log.
TEST(HistoryStoreOpeningTest, AFirstImportKilledHalfWayLeavesWhatItsCommitsLeft) {
    constexpr int kBatches = 4;         // per group
    constexpr int kBatchEvents = 3000;  // of 1.5 KB each: a group outgrows the page cache
    for (const int committedGroups : {0, 1}) {
        SCOPED_TRACE(committedGroups);
        TempDir dir;
        const auto path = dir / "usage-history.sqlite";
        const std::filesystem::path journal = path.string() + "-journal";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                UsageHistoryStore store(path);
                const std::string longName(1500, 'n');
                int stored = 0;
                for (int group = 0;; ++group) {
                    store.beginBatchGroup();
                    for (int b = 0; b < kBatches; ++b) {
                        std::vector<ImportedUsageEvent> batch;
                        for (int i = 0; i < kBatchEvents; ++i, ++stored) {
                            ImportedUsageEvent e =
                                event("event-" + std::to_string(stored), UsageProviderKind::openAI,
                                      Date::fromUnixSeconds(1.7e9 + stored), "gpt-5", 1, 0, 0, 1, std::nullopt);
                            e.sourceFileName = longName;
                            batch.push_back(std::move(e));
                        }
                        store.recordImportedEvents(batch);
                    }
                    if (group == committedGroups) ::raise(SIGKILL);
                    store.commitBatchGroup();
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "the killed import failed first: %s\n", error.what());
                ::_exit(3);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The open group's pages went into the file itself, with a journal to undo them.
        EXPECT_TRUE(std::filesystem::exists(journal));
        const uintmax_t killedSize = std::filesystem::file_size(path);

        {
            UsageHistoryStore store(path);
            store.makeDurable();
        }
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_LT(std::filesystem::file_size(path) + (uintmax_t{4} << 20), killedSize);
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        EXPECT_EQ(test::queryText(db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(test::queryText(db, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(test::queryText(db, "SELECT count(*) FROM importedUsageEvent"),
                  std::to_string(committedGroups * kBatches * kBatchEvents));
        EXPECT_EQ(test::queryText(db,
                                  "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                                  "tbl_name = 'importedUsageEvent' AND name NOT LIKE 'sqlite_%'"),
                  "4");
    }
}

// Another connection reading the file (a user's sqlite3 shell, or a test polling it) while the
// store opens a new file or a first import writes it: the store waits for the read to end
// instead of failing (a store that failed to open would leave the application without a
// history until it restarts), and stores everything.
TEST(HistoryStoreOpeningTest, AnotherConnectionsReadOnlyDelaysTheStore) {
    enum class ReadBegins { beforeOpening, beforeGroup, inGroup };
    const struct {
        const char* name;
        ReadBegins begins;
    } cases[] = {
        {"while the store opens a new file", ReadBegins::beforeOpening},
        {"before a first import's group", ReadBegins::beforeGroup},
        {"in a first import's group", ReadBegins::inGroup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "usage-history.sqlite";
        test::writeFile(path, "");  // as SQLite leaves a new file before its first write
        SQLite::Database reader(path, SQLite::OPEN_READONLY);
        std::thread endReading;
        struct Joined {  // also when an assertion ends the case early
            std::thread& thread;
            ~Joined() {
                if (thread.joinable()) thread.join();
            }
        } joined{endReading};
        const auto beginReading = [&] {
            reader.exec("BEGIN");
            reader.execAndGet("SELECT count(*) FROM sqlite_master");
            endReading = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                reader.exec("COMMIT");
            });
        };
        if (c.begins == ReadBegins::beforeOpening) beginReading();
        std::unique_ptr<UsageHistoryStore> store;
        ASSERT_NO_THROW(store = std::make_unique<UsageHistoryStore>(path));
        if (c.begins == ReadBegins::beforeGroup) beginReading();
        EXPECT_NO_THROW(store->beginBatchGroup());
        EXPECT_NO_THROW(store->recordImportedEvents(
            {event("a", UsageProviderKind::openAI, Date::fromUnixSeconds(1.7e9), "gpt-5", 1, 0, 0, 1, std::nullopt),
             event("b", UsageProviderKind::openAI, Date::fromUnixSeconds(1.7e9 + 60), "gpt-5", 2, 0, 0, 1, 0.5)}));
        if (c.begins == ReadBegins::inGroup) beginReading();
        EXPECT_NO_THROW(store->commitBatchGroup());
        if (endReading.joinable()) endReading.join();
        EXPECT_NO_THROW(store->makeDurable());
        EXPECT_EQ(reader.execAndGet("SELECT count(*) FROM importedUsageEvent").getInt(), 2);
        EXPECT_EQ(reader.execAndGet("PRAGMA journal_mode").getString(), "wal");
    }
}

TEST(HistoryValuesTest, TimesAndDayKeysHaveTheirStoredForms) {
    const DateTextCase cases[] = {
        {0, "1970-01-01 00:00:00.000"},
        {1741046400.25, "2025-03-04 00:00:00.250"},
        {-0.001, "1969-12-31 23:59:59.999"},
        {951782400, "2000-02-29 00:00:00.000"},
        {253402300799.999, "9999-12-31 23:59:59.999"},
        {-62167219200, "0000-01-01 00:00:00.000"},
    };
    for (const DateTextCase& c : cases) {
        const Date date = Date::fromUnixSeconds(c.unixSeconds);
        EXPECT_EQ(historyDateText(date), c.text);
        EXPECT_EQ(parseHistoryDateText(c.text), Date::fromUnixSeconds(std::round(c.unixSeconds * 1000) / 1000))
            << c.text;
    }
    for (double outside : {-62167219201.0, 253402300800.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(historyDateText(Date::fromUnixSeconds(outside)), HistoryStoreError) << outside;
    }
    for (const char* bad : {"2025-02-29 00:00:00.000", "2025-03-04T00:00:00.000", "2025-03-04 24:00:00.000",
                            "2025-03-04 00:00:00", "2025-3-04 00:00:00.000", ""}) {
        EXPECT_EQ(parseHistoryDateText(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(dayKeyText("openAI", Date::fromUnixSeconds(0)), "openAI|0.0");
    EXPECT_EQ(dayKeyText("anthropic", Date::fromUnixSeconds(1741042800)), "anthropic|1741042800.0");
    EXPECT_EQ(dayKeyText("anthropic", Date::fromUnixSeconds(-3600.5)), "anthropic|-3600.5");
    EXPECT_EQ(dailyRowIdentifier("anthropic", Date::fromUnixSeconds(-1.25)), "anthropic--1");
    EXPECT_EQ(dailyRowIdentifier("anthropic", Date::fromUnixSeconds(86400.75)), "anthropic-86400");
}

}  // namespace
}  // namespace tallio
