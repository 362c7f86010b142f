#include "history/CompanionUsagePipeline.h"
#include "history/UsageHistoryStore.h"
#include "history/UsageLogImportService.h"
#include "platform/UserDefaults.h"

#include "HistoryTestSupport.h"
#include "support/TestSupport.h"
#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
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
    // The days of a new history of the logs under `logs`, any earlier history and its copies
    // removed and the import positions forgotten.
    std::vector<DailyUsageSummary> newHistoryOf(const fs::path& logs, Date now) {
        for (const char* suffix : {"", "-wal", "-shm", ".damaged", ".damaged-carried"}) {
            fs::remove(database_.string() + suffix);
        }
        defaults_.remove(checkpointsKey);
        return makePipeline(database_).importLogs({logs}, now).summaries;
    }
    // A pipeline over the test's database that opens and loads the days (its first operation,
    // which does a carry-over left pending), logging its error lines into `errors`.
    void makePipelineLogging(std::vector<std::string>& errors) {
        CompanionUsagePipeline(database_, UsageLogImportCheckpointStore(defaults_, checkpointsKey),
                               [&](const std::string& line) { errors.push_back(line); })
            .loadDailyUsage(Date::now());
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

int64_t storedEvents(const fs::path& database) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM importedUsageEvent").getInt64();
}

// `count` Claude usage records, numbered from `from`, spread over `days` days of February 2026
// from `firstDay` on.
std::string sessionLines(int from, int count, int firstDay = 1, int days = 28) {
    std::string lines;
    for (int n = from; n < from + count; ++n) {
        char line[400];
        std::snprintf(line, sizeof line,
                      R"({"type":"assistant","timestamp":"2026-02-%02dT%02d:%02d:00.000Z","uuid":"u-%d",)"
                      R"("sessionId":"s-1","message":{"model":"claude-sonnet-4","usage":{"input_tokens":%d,)"
                      R"("output_tokens":20}}})"
                      "\n",
                      firstDay + n % days, n % 24, n % 60, n, 100 + n);
        lines += line;
    }
    return lines;
}

// The logs are the source of the history: a history file that SQLite finds damaged, when it
// opens the file or while an import writes to it, is kept aside as "<file>.damaged" and a
// new one is filled from every log again; an error line says so. An older copy's log is
// never paired with the new copy.
TEST_F(PipelineTest, ADamagedHistoryIsKeptAsideAndRebuiltFromTheLogs) {
    ScopedTimeZone zone("UTC");
    const Date now = localDate(2026, 3, 2, 12);
    const fs::path kept = database_.string() + ".damaged";
    struct Case {
        const char* name;
        std::function<void(const fs::path& logs)> damage;  // of the history of those logs
    };
    const Case cases[] = {
        {"64 KiB of garbage in the middle, met by an import",
         [&](const fs::path& logs) {
             std::string bytes = test::readFile(database_);
             std::mt19937 random(7);
             const size_t middle = bytes.size() / 2 / 8192 * 8192;
             for (size_t i = middle; i < middle + 65536 && i < bytes.size(); ++i) {
                 bytes[i] = static_cast<char>(random());
             }
             test::writeFile(database_, bytes);
             // New events for every day, and every old one again in a new file.
             test::appendFile(logs / "project/session.jsonl", sessionLines(5000, 300));
             test::writeFile(logs / "project/copy.jsonl", sessionLines(0, 1500));
         }},
        {"not a database, met on opening",
         [&](const fs::path&) { test::writeFile(database_, std::string(8192, 'x')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir logs;
        test::writeFile(logs / "project/session.jsonl", sessionLines(0, 1500));
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database_.string() + suffix);
        defaults_.remove(checkpointsKey);
        makePipeline(database_).importLogs({logs.path()}, now);
        // An older copy set aside, whose log must not pass for the new copy's.
        test::writeFile(kept, "older copy");
        test::writeFile(kept.string() + "-wal", "older copy's log");

        c.damage(logs.path());
        const std::string damaged = test::readFile(database_);
        const TempDir cleanFolder;  // what the logs give in a history of their own
        const auto clean =
            CompanionUsagePipeline(cleanFolder / "h.sqlite", UsageLogImportCheckpointStore(defaults_, "clean"))
                .importLogs({logs.path()}, now);

        std::vector<std::string> errors;
        {
            CompanionUsagePipeline pipeline(database_, UsageLogImportCheckpointStore(defaults_, checkpointsKey),
                                            [&](const std::string& line) { errors.push_back(line); });
            const auto outcome = pipeline.importLogs({logs.path()}, now);
            EXPECT_EQ(outcome.summaries, clean.summaries);
        }
        // Every event once: those carried over from the damaged file were found stored.
        EXPECT_EQ(storedEvents(database_), storedEvents(cleanFolder / "h.sqlite"));
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_THAT(errors[0], ::testing::HasSubstr("is damaged"));
        EXPECT_THAT(errors[0], ::testing::HasSubstr("is kept as " + kept.string()));
        EXPECT_THAT(errors[1], ::testing::HasSubstr("Days carried over from the damaged history: "));
        // Carried over, the copy says so by its name.
        EXPECT_FALSE(fs::exists(kept));
        EXPECT_EQ(test::readFile(kept.string() + "-carried"), damaged);
        EXPECT_FALSE(fs::exists(kept.string() + "-wal"));
        EXPECT_FALSE(fs::exists(kept.string() + "-carried-wal"));
        // The new history keeps its positions from now on.
        errors.clear();
        const auto again = makePipeline(database_).importLogs({logs.path()}, now);
        EXPECT_EQ(again.result.importedEvents, 0);
        EXPECT_EQ(again.summaries, clean.summaries);
    }
}

std::string storedIdentifier(const fs::path& database, const std::string& where) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT id FROM importedUsageEvent WHERE " + where).getString();
}

std::string carryOverPending(const fs::path& database) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    return test::queryText(db, "SELECT carryOverPending FROM historyFile");
}

// Damage that no import meets (a rescan finding nothing new reads no event) is found by the
// check of the whole file, which then replaces the history as any damaged one. The session logs
// of the first ten days, and one of the next ten, are gone by then (the agents delete old ones):
// what they held comes across from the damaged file, and the days the logs still hold are
// neither counted twice nor lowered by the import that follows, also when a day's events lay
// on damaged pages both in a lost log and in one still there, or an event's identifier was
// damaged.
TEST_F(PipelineTest, TheCheckFindsDamageNoImportMeetsAndTheDaysTheLogsLostComeAcross) {
    ScopedTimeZone zone("UTC");
    const Date now = localDate(2026, 3, 2, 12);
    const auto garble = [&](const char* object, const char* pageType, double at = 0.5) {
        return [=, this] { return test::garblePage(database_, object, pageType, 7, at); };
    };
    const struct {
        const char* name;
        std::function<bool()> damage;  // none: the file stays whole
    } cases[] = {
        {"a page of events", garble("importedUsageEvent", "leaf")},
        {"a page of an event index", garble("sqlite_autoindex_importedUsageEvent_1", "leaf")},
        {"pages of events of every log",
         [&] {
             return garble("importedUsageEvent", "leaf", 0.1)() && garble("importedUsageEvent", "leaf", 0.5)() &&
                    garble("importedUsageEvent", "leaf", 0.9)();
         }},
        {"an identifier of an event a log still holds",
         [&] {
             const std::string id = storedIdentifier(database_, "sourceFileName = 'new/b.jsonl' LIMIT 1 OFFSET 500");
             return garble("sqlite_autoindex_importedUsageEvent_1", "leaf")() &&
                    test::replaceOnPage(database_, "importedUsageEvent", id, "G" + id.substr(1));
         }},
        {"whole", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir logs;
        test::writeFile(logs / "old/a.jsonl", sessionLines(0, 1000, 1, 10));
        test::writeFile(logs / "old/c.jsonl", sessionLines(2000, 1000, 11, 10));
        test::writeFile(logs / "new/b.jsonl", sessionLines(1000, 1000, 11, 10));
        const auto before = newHistoryOf(logs.path(), now);
        ASSERT_EQ(before.size(), 20u);
        fs::remove_all(logs / "old");
        if (c.damage) {
            ASSERT_TRUE(c.damage());
        }

        std::vector<std::string> errors;
        CompanionUsagePipeline pipeline(database_, UsageLogImportCheckpointStore(defaults_, checkpointsKey),
                                        [&](const std::string& line) { errors.push_back(line); });
        EXPECT_EQ(pipeline.importLogs({logs.path()}, now).result.parsedEvents, 0);
        EXPECT_TRUE(errors.empty());
        const auto checked = pipeline.checkHistory({logs.path()}, now);
        if (!c.damage) {
            EXPECT_FALSE(checked.has_value());
            EXPECT_TRUE(errors.empty());
            continue;
        }
        ASSERT_TRUE(checked.has_value());
        EXPECT_TRUE(checked->summaries == before) << checked->summaries.size() << " days";
        for (size_t day = 0; day < before.size() && day < checked->summaries.size(); ++day) {
            EXPECT_EQ(checked->summaries[day].requestCount, before[day].requestCount) << day;
        }
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_THAT(errors[0], ::testing::HasSubstr("is damaged"));
        EXPECT_THAT(errors[0], ::testing::HasSubstr("check"));  // the check's finding, or its failure
        EXPECT_THAT(errors[1], ::testing::HasSubstr("Days carried over from the damaged history: 20 ("));
        EXPECT_FALSE(pipeline.checkHistory({logs.path()}, now).has_value());
        EXPECT_EQ(pipeline.importLogs({logs.path()}, now).result.parsedEvents, 0);
        EXPECT_EQ(pipeline.loadDailyUsage(now), before);
    }
}

// Quit asks the pipeline's work to stop: a carry-over under way ends between two rows, keeping
// what it stored and the file's mark, and says it is tried again at the next start; the next
// start carries over the rest, and the history is what it was. So it is whether the damage was
// met by the check, given the stop request, or by loading the days, asking the pipeline's own.
// A stop asked once every row is carried over ends the building of the new file's indexes,
// which the next start builds. An import handed over behind the stopped check (a scan, which
// the pipeline's thread still runs before Quit ends the process) builds none of the indexes
// the carry-over left out either, whether it reads a log or finds none: it ends with `stopped`.
TEST_F(PipelineTest, ACarryOverAskedToStopGoesOnAtTheNextStart) {
    ScopedTimeZone zone("UTC");
    const Date now = localDate(2026, 3, 2, 12);
    const auto check = [&](CompanionUsagePipeline& pipeline, const fs::path& logs, const ImportStopRequested& stop) {
        pipeline.checkHistory({logs}, now, stop);
    };
    const auto checkThenImport = [&](const char* folder) {
        return [&, folder](CompanionUsagePipeline& pipeline, const fs::path& logs, const ImportStopRequested& stop) {
            try {
                check(pipeline, logs, stop);
                ADD_FAILURE() << "the check went on";
            } catch (const UsageLogImportError& error) {
                EXPECT_EQ(error.kind(), UsageLogImportError::Kind::stopped);
            }
            pipeline.importLogs({logs / folder}, now, stop);
        };
    };
    const struct {
        const char* name;
        const char* damagedObject;
        int rowsBeforeStop;  // the stop request says stop from its next question on
        bool done;           // every row was carried over
        std::function<void(CompanionUsagePipeline&, const fs::path& logs, const ImportStopRequested&)> meet;
    } cases[] = {
        {"met by the check", "sqlite_autoindex_importedUsageEvent_1", 700, false, check},
        {"met by loading the days", "dailyUsage", 700, false,
         [&](CompanionUsagePipeline& pipeline, const fs::path&, const ImportStopRequested& stop) {
             pipeline.setStopRequest(stop);
             pipeline.loadDailyUsage(now);
         }},
        // 2,000 events and 20 daily rows, and the question before the indexes are built.
        {"asked while the indexes are built", "sqlite_autoindex_importedUsageEvent_1", 2021, true, check},
        {"met by the check, an import behind it", "sqlite_autoindex_importedUsageEvent_1", 700, false,
         checkThenImport("new")},
        {"met by the check, an import of deleted logs behind it", "sqlite_autoindex_importedUsageEvent_1", 700, false,
         checkThenImport("old")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir logs;
        test::writeFile(logs / "old/a.jsonl", sessionLines(0, 1000, 1, 10));
        test::writeFile(logs / "new/b.jsonl", sessionLines(1000, 1000, 11, 10));
        const auto before = newHistoryOf(logs.path(), now);
        ASSERT_EQ(before.size(), 20u);
        fs::remove_all(logs / "old");
        ASSERT_TRUE(test::garblePage(database_, c.damagedObject, "leaf"));

        std::vector<std::string> errors;
        const auto logError = [&](const std::string& line) { errors.push_back(line); };
        {
            CompanionUsagePipeline pipeline(database_, UsageLogImportCheckpointStore(defaults_, checkpointsKey),
                                            logError);
            int asked = 0;
            const ImportStopRequested stop = [&] { return ++asked > c.rowsBeforeStop; };  // Quit
            try {
                c.meet(pipeline, logs.path(), stop);
                ADD_FAILURE() << "the work went on";
            } catch (const UsageLogImportError& error) {
                EXPECT_EQ(error.kind(), UsageLogImportError::Kind::stopped);
            }
        }
        EXPECT_EQ(carryOverPending(database_), c.done ? "NULL" : "1");
        EXPECT_EQ(test::eventIndexCount(database_), 0);
        EXPECT_TRUE(fs::exists(database_.string() + ".damaged"));
        EXPECT_GT(storedEvents(database_), 0);
        EXPECT_EQ(storedEvents(database_) < 2000, !c.done);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[1].find("It stopped early and is tried again at the next start") != std::string::npos, !c.done)
            << errors[1];

        errors.clear();
        CompanionUsagePipeline pipeline(database_, UsageLogImportCheckpointStore(defaults_, checkpointsKey), logError);
        EXPECT_EQ(pipeline.importLogs({logs.path()}, now).summaries, before);
        if (c.done) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors[0], ::testing::HasSubstr("Days carried over from the damaged history: "));
            EXPECT_THAT(errors[0], ::testing::Not(::testing::HasSubstr("stopped early")));
        }
        EXPECT_EQ(carryOverPending(database_), "NULL");
        EXPECT_EQ(storedEvents(database_), 2000);
        EXPECT_EQ(test::eventIndexCount(database_), 4);
    }
}

// Wherever the disk fills during a carry-over (at each of its writes in turn), the line about it
// says that it is tried again at the next start exactly when the file still has its mark: not
// when only making it durable failed after its last commit.
TEST_F(PipelineTest, TheCarryOverLineSaysItIsTriedAgainOnlyWhileItIs) {
    ScopedTimeZone zone("UTC");
    const TempDir logs;
    test::writeFile(logs / "project/session.jsonl", sessionLines(0, 120, 1, 6));
    const fs::path source = dir_ / "source.sqlite";
    CompanionUsagePipeline(source, UsageLogImportCheckpointStore(defaults_, "source"))
        .importLogs({logs.path()}, localDate(2026, 3, 2, 12));
    const fs::path copy = database_.string() + ".damaged";
    bool durableFailed = false;
    for (int write = 1;; ++write) {
        SCOPED_TRACE("full from write " + std::to_string(write));
        for (const char* suffix : {"", "-wal", "-shm", ".damaged", ".damaged-carried"}) {
            fs::remove(database_.string() + suffix);
        }
        UsageHistoryStore(database_).makeDurable();  // a new file, as a replacement's opening leaves it
        {
            SQLite::Database db(database_.string(), SQLite::OPEN_READWRITE);
            db.exec("UPDATE historyFile SET carryOverPending = 1");
        }
        fs::copy_file(source, copy);

        std::vector<std::string> errors;
        bool refused = false;
        {
            test::ScopedFillingDisk disk;
            disk.fillAtWrite(write);
            EXPECT_NO_THROW(makePipelineLogging(errors));
            refused = disk.refusedAWrite();
        }
        ASSERT_EQ(errors.size(), 1u);
        const bool pending = carryOverPending(database_) == "1";
        EXPECT_EQ(errors[0].find("It stopped early and is tried again at the next start") != std::string::npos, pending)
            << errors[0];
        if (!refused) break;
        durableFailed = durableFailed || !pending;
        ASSERT_LT(write, 500);
    }
    EXPECT_TRUE(durableFailed) << "no write after the carry-over's last commit was refused";
}

// Settings over a real settings file whose writes never end: the first one tells the test
// through `written` and waits there, as a save waiting for another writer's lock does, until
// the process is killed.
class NeverWritingDefaults final : public UserDefaults {
public:
    NeverWritingDefaults(UserDefaults& file, int written) : file_(file), written_(written) {}

    std::optional<std::string> data(std::string_view key) const override { return file_.data(key); }
    std::optional<bool> boolean(std::string_view key) const override { return file_.boolean(key); }
    std::optional<int64_t> integer(std::string_view key) const override { return file_.integer(key); }
    std::optional<std::string> string(std::string_view key) const override { return file_.string(key); }
    bool contains(std::string_view key) const override { return file_.contains(key); }

    void setData(std::string_view, std::string_view) override { waitForTheEnd(); }
    void setBoolean(std::string_view, bool) override { waitForTheEnd(); }
    void setInteger(std::string_view, int64_t) override { waitForTheEnd(); }
    void setString(std::string_view, std::string_view) override { waitForTheEnd(); }
    void remove(std::string_view) override { waitForTheEnd(); }

private:
    [[noreturn]] void waitForTheEnd() {
        const char byte = 'w';
        (void)!::write(written_, &byte, 1);
        for (;;) ::pause();
    }

    UserDefaults& file_;
    int written_;
};

// Import positions count only for the history file they were saved with. A history file made
// anew (the old one deleted, or kept aside because it is no database any more) reads every
// log again, also when the process ended before any position was saved for it: positions
// pointing past every event of the old file never leave the new one empty. Then every event is
// stored once.
TEST_F(PipelineTest, ANewHistoryFileReadsEveryLogAgainWhereverTheProcessEnded) {
    ScopedTimeZone zone("UTC");
    const TempDir logs;
    test::writeFile(logs / "project/a.jsonl", sessionLines(0, 400));
    test::writeFile(logs / "other/b.jsonl", sessionLines(400, 300));
    constexpr int64_t kEvents = 700;
    const fs::path settings = dir_ / "settings.ini";
    const Date now = localDate(2026, 3, 2, 12);
    const auto importWith = [&](UserDefaults& defaults) {
        return CompanionUsagePipeline(database_, UsageLogImportCheckpointStore(defaults, checkpointsKey))
            .importLogs({logs.path()}, now);
    };
    const struct {
        const char* name;
        std::function<void()> lose;
    } losses[] = {
        {"deleted",
         [&] {
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database_.string() + suffix);
         }},
        {"header zeroed", [&] { test::zeroHeader(database_); }},
    };
    for (const auto& loss : losses) {
        for (const bool saveEnds : {false, true}) {
            SCOPED_TRACE(std::string(loss.name) + (saveEnds ? ", positions saved" : ", killed while saving"));
            for (const char* suffix : {"", "-wal", "-shm", ".damaged"}) fs::remove(database_.string() + suffix);
            fs::remove(settings);
            std::vector<DailyUsageSummary> clean;
            {
                SettingsFileUserDefaults defaults(settings);
                clean = importWith(defaults).summaries;
            }
            ASSERT_EQ(storedEvents(database_), kEvents);
            loss.lose();

            int written[2];
            ASSERT_EQ(::pipe(written), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(written[0]);
                try {
                    SettingsFileUserDefaults file(settings);
                    NeverWritingDefaults never(file, written[1]);
                    importWith(saveEnds ? static_cast<UserDefaults&>(file) : never);
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "the import failed: %s\n", error.what());
                    ::_exit(3);
                }
                ::_exit(0);
            }
            ::close(written[1]);
            char byte = 0;
            const bool waiting = ::read(written[0], &byte, 1) == 1;  // or the child ended
            ::close(written[0]);
            if (!saveEnds) {
                EXPECT_TRUE(waiting) << "the child never wrote its settings";
                ::kill(child, SIGKILL);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            if (saveEnds) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            }

            SettingsFileUserDefaults defaults(settings);
            const auto outcome = importWith(defaults);
            EXPECT_TRUE(outcome.summaries == clean) << outcome.summaries.size() << " days";
            EXPECT_EQ(storedEvents(database_), kEvents);
            // From now on the positions hold.
            EXPECT_EQ(importWith(defaults).result.parsedEvents, 0);
        }
    }
}

// Which positions a history file takes: only those saved with its identity, or, for a file
// from before identities, those saved without one. Any others are forgotten and every log is
// read again, finding its events stored; afterwards the file and its positions share one
// identity.
TEST_F(PipelineTest, PositionsCountOnlyForTheHistoryFileTheyWereSavedWith) {
    ScopedTimeZone zone("UTC");
    const TempDir logs;
    test::writeFile(logs / "project/session.jsonl", sessionLines(0, 300));
    const Date now = localDate(2026, 3, 2, 12);
    const auto clean = makePipeline(database_).importLogs({logs.path()}, now).summaries;
    const auto fileIdentity = [&]() -> std::optional<std::string> {
        SQLite::Database db(database_.string(), SQLite::OPEN_READONLY);
        if (!db.tableExists("historyFile")) return std::nullopt;
        return db.execAndGet("SELECT id FROM historyFile").getString();
    };
    const auto saveIdentity = [&](std::optional<std::string> identity) {
        Json stored = parseJson(*defaults_.data(checkpointsKey));
        stored.erase(UsageLogImportCheckpointStore::kHistoryMember);
        if (identity)
            stored[UsageLogImportCheckpointStore::kHistoryMember] = {
                {"fileIdentity", *identity}, {"fileSize", 0}, {"byteOffset", 0}};
        defaults_.setData(checkpointsKey, stored.dump());
    };
    const struct {
        const char* name;
        bool fileHasIdentity;
        std::optional<std::string> saved;  // "file": the file's own
        bool readAgain;
    } cases[] = {
        {"a file and positions from before identities", false, std::nullopt, false},
        {"a file from before identities, positions of another file", false, "another", true},
        {"positions without an identity, a file with one", true, std::nullopt, true},
        {"positions of this file", true, "file", false},
        {"positions of another file", true, "another", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fileHasIdentity) {
            SQLite::Database db(database_.string(), SQLite::OPEN_READWRITE);
            db.exec("DROP TABLE historyFile");
        }
        saveIdentity(c.saved == "file" ? fileIdentity() : c.saved);

        const auto outcome = makePipeline(database_).importLogs({logs.path()}, now);
        EXPECT_EQ(outcome.result.parsedEvents, c.readAgain ? 300 : 0);
        EXPECT_EQ(outcome.result.importedEvents, 0);
        EXPECT_EQ(outcome.summaries, clean);
        ASSERT_TRUE(fileIdentity().has_value());
        EXPECT_EQ(UsageLogImportCheckpointStore(defaults_, checkpointsKey).historyIdentity(), fileIdentity());
        EXPECT_EQ(makePipeline(database_).importLogs({logs.path()}, now).result.parsedEvents, 0);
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
