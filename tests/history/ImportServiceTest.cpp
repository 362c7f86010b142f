#include "history/CompanionLogSource.h"
#include "history/UsageHistoryStore.h"
#include "history/UsageLogImportService.h"
#include "platform/UserDefaults.h"

#include "HistoryTestSupport.h"
#include "support/TestSupport.h"
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tallio {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "usageLogImport.checkpoints";

// A Claude assistant record with usage; `n` makes it unique (uuid, minute).
std::string claudeLine(int n, int output = 5) {
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"type":"assistant","timestamp":"2025-03-04T05:%02d:%02d.000Z","uuid":"u-%d","sessionId":"s1",)"
                  R"("message":{"model":"claude-sonnet-4","usage":{"input_tokens":10,"cache_read_input_tokens":3,)"
                  R"("output_tokens":%d}}})",
                  (n / 60) % 60, n % 60, n, output);
    return text;
}

// A Claude record at the given timestamp text, priced unless `model` is unknown.
std::string claudeLineAt(const std::string& timestamp, const std::string& uuid, int64_t output = 5,
                         const std::string& model = "claude-sonnet-4") {
    return R"({"type":"assistant","timestamp":")" + timestamp + R"(","uuid":")" + uuid +
           R"(","sessionId":"s1","message":{"model":")" + model + R"(","usage":{"output_tokens":)" +
           std::to_string(output) + "}}}";
}

std::string claudeLines(int from, int count) {
    std::string text;
    for (int n = from; n < from + count; ++n) text += claudeLine(n) + "\n";
    return text;
}

std::string codexTotal(int n, int input, int cached, int output) {
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"type":"event_msg","timestamp":"2025-03-05T06:%02d:00.000Z","payload":{"type":"token_count",)"
                  R"("info":{"total_token_usage":{"input_tokens":%d,"cached_input_tokens":%d,"output_tokens":%d}}}})",
                  n % 60, input, cached, output);
    return text;
}

class ImportServiceTest : public ::testing::Test {
protected:
    ImportServiceTest() : timeZone_("UTC") { openStore(); }

    void openStore() { openStoreAt(dir_ / "history.sqlite"); }
    void openStoreAt(const fs::path& database) {
        service_.reset();
        store_.reset();
        database_ = database;
        store_ = std::make_unique<UsageHistoryStore>(database_);
        service_ = std::make_unique<UsageLogImportService>(*store_);
    }

    // Closes the store, deletes the database with its journal files and opens a new one.
    void freshDatabase() {
        service_.reset();
        store_.reset();
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            fs::remove(dir_ / ("history.sqlite" + std::string(suffix)));
        openStore();
    }

    fs::path logs() const { return dir_ / "logs"; }

    UsageLogImportResult run(const std::vector<fs::path>& roots) {
        UsageLogImportCheckpointStore checkpoints(defaults_, kKey);
        return service_->importLogs(roots, checkpoints);
    }
    UsageLogImportResult run() { return run({logs()}); }

    std::optional<UsageLogImportCheckpoint> checkpoint(const fs::path& file) {
        return UsageLogImportCheckpointStore(defaults_, kKey).checkpoint(file);
    }

    std::set<std::string> sourceFileNames() {
        SQLite::Database db(database_.string());
        SQLite::Statement query(db, "SELECT DISTINCT sourceFileName FROM importedUsageEvent");
        std::set<std::string> names;
        while (query.executeStep()) names.insert(query.getColumn(0).getString());
        return names;
    }

    std::vector<DailyUsageSummary> days() { return store_->dailySummaries(Date::distantPast()); }

    test::ScopedTimeZone timeZone_;
    test::TempDir dir_;
    fs::path database_;
    InMemoryUserDefaults defaults_;
    std::unique_ptr<UsageHistoryStore> store_;
    std::unique_ptr<UsageLogImportService> service_;
};

}  // namespace

void PrintTo(const UsageLogImportResult& r, std::ostream* os) {
    *os << "{scanned " << r.filesScanned << ", parsed " << r.parsedEvents << ", imported " << r.importedEvents
        << ", duplicates " << r.duplicateEvents << ", days " << r.daysUpdated << ", unpriced " << r.unpricedTokens
        << ", skipped " << r.skippedFiles << ", malformed " << r.malformedLines << ", oversized " << r.oversizedLines
        << "}";
}

namespace {

// A run's figures, written field by field (those left out are zero).
using Counts = UsageLogImportResult;

TEST_F(ImportServiceTest, NoReadableFilesIsThrownAfterSavingTheCheckpoints) {
    const std::vector<std::vector<fs::path>> rootLists = {{}, {logs()}, {dir_ / "missing"}};
    test::writeFile(logs() / "notes.txt", "x");
    test::writeFile(logs() / "data.jsonx", "x");
    for (const auto& roots : rootLists) {
        defaults_.remove(kKey);
        try {
            run(roots);
            ADD_FAILURE() << "no error";
        } catch (const UsageLogImportError& error) {
            EXPECT_EQ(error.kind(), UsageLogImportError::Kind::noReadableFiles);
            EXPECT_STREQ(error.what(), "No readable Codex or Claude JSONL files were found.");
        }
        EXPECT_EQ(defaults_.data(kKey), "{}");
    }
}

TEST_F(ImportServiceTest, FirstRunImportsAndSecondFindsNothingNew) {
    test::writeFile(logs() / "proj/session.jsonl", claudeLines(0, 3));
    EXPECT_EQ(run(), (Counts{.filesScanned = 1, .parsedEvents = 3, .importedEvents = 3, .daysUpdated = 1}));
    const auto second = run();
    EXPECT_EQ(second, (Counts{.filesScanned = 1}));
    EXPECT_EQ(UsageLogImportService::summaryText(second), "No new usage found");
    ASSERT_EQ(days().size(), 1u);
    EXPECT_EQ(days()[0].outputTokens, 15);
}

TEST_F(ImportServiceTest, NamesDecideWhatIsReadAndHow) {
    test::writeFile(logs() / "a/UPPER.JSONL", claudeLine(1) + "\n");
    test::writeFile(logs() / "a/doc.JSON", "[" + claudeLine(2) + "," + claudeLine(3) + "]");
    test::writeFile(logs() / "a/lines.json", claudeLine(4) + "\n" + claudeLine(5) + "\n");
    test::writeFile(logs() / "b/c/deep.ndjson", claudeLine(6) + "\n");
    test::writeFile(logs() / ".hidden.jsonl", claudeLine(7) + "\n");
    test::writeFile(logs() / ".hidden/inside.jsonl", claudeLine(8) + "\n");
    test::writeFile(logs() / "readme.md", "x");
    const fs::path rootFile = dir_ / "other/root.JSONL";
    test::writeFile(rootFile, claudeLine(9) + "\n");

    EXPECT_EQ(run({logs(), rootFile}),
              (Counts{.filesScanned = 5, .parsedEvents = 7, .importedEvents = 7, .daysUpdated = 1}));
    EXPECT_EQ(sourceFileNames(),
              (std::set<std::string>{"a/UPPER.JSONL", "a/doc.JSON", "a/lines.json", "b/c/deep.ndjson", "root.JSONL"}));
}

TEST_F(ImportServiceTest, SourceFileNameRemovesOnlyTheLeadingRoot) {
    // The root's own path appears again inside the relative path.
    const fs::path root = dir_ / "r";
    const std::string nested = (root.relative_path() / "x.jsonl").string();
    test::writeFile(root / nested, claudeLine(1) + "\n");
    EXPECT_EQ(run({root}).importedEvents, 1);
    EXPECT_EQ(sourceFileNames(), std::set<std::string>{nested});
}

TEST_F(ImportServiceTest, EntriesThatAreNotRegularFilesAreSkippedNeverOpened) {
    test::writeFile(logs() / "good.jsonl", claudeLine(1) + "\n");
    ASSERT_EQ(::mkfifo((logs() / "pipe.jsonl").c_str(), 0600), 0);
    fs::create_directories(logs() / "folder.json");
    test::writeFile(logs() / "folder.json/inner.jsonl", claudeLine(2) + "\n");
    fs::create_directory_symlink(logs(), logs() / "loop");  // never followed
    EXPECT_EQ(run(),
              (Counts{.filesScanned = 4, .parsedEvents = 2, .importedEvents = 2, .daysUpdated = 1, .skippedFiles = 2}));
    EXPECT_EQ(run({logs() / "pipe.jsonl"}), (Counts{.filesScanned = 1, .skippedFiles = 1}));
}

size_t openFileDescriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Called directly (or when a file is swapped between its snapshot and its read), the
// readers refuse what is not a regular file without leaking its descriptor.
TEST_F(ImportServiceTest, ReadersRefuseWhatIsNotARegularFileAndCloseIt) {
    fs::create_directories(logs() / "folder.json");
    ASSERT_EQ(::mkfifo((logs() / "pipe.jsonl").c_str(), 0600), 0);
    UsageLogImportCheckpointStore checkpoints(defaults_, kKey);
    const FileSnapshot snapshot{"1|0.0", 10, std::nullopt, true};
    const size_t before = openFileDescriptors();
    for (const char* name : {"folder.json", "pipe.jsonl"}) {
        EXPECT_THROW(service_->readDocument(logs() / name, name), std::system_error) << name;
        EXPECT_THROW(service_->importIncrementally(logs() / name, name, snapshot, std::nullopt, checkpoints),
                     std::system_error)
            << name;
    }
    EXPECT_EQ(openFileDescriptors(), before);
}

TEST_F(ImportServiceTest, UnreadableRootsCountAsSkipped) {
    test::writeFile(logs() / "a.jsonl", claudeLine(1) + "\n");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    EXPECT_EQ(run({dir_ / "dangling", logs()}),
              (Counts{.filesScanned = 1, .parsedEvents = 1, .importedEvents = 1, .daysUpdated = 1, .skippedFiles = 1}));
    EXPECT_EQ(UsageLogImportService::summaryText(run({dir_ / "dangling", dir_ / "dangling", logs()})),
              "No new usage found · 2 files skipped");
}

// A line log's checkpoint against the file as it changes between runs.
TEST_F(ImportServiceTest, LineLogChangesBetweenRuns) {
    const fs::path file = logs() / "s.jsonl";
    struct Step {
        const char* name;
        std::function<void()> change;
        UsageLogImportResult expected;
    };
    const std::string three = claudeLines(0, 3);
    const Step steps[] = {
        {"three lines and an unfinished one", [&] { test::writeFile(file, three + claudeLine(3).substr(0, 40)); },
         Counts{.filesScanned = 1, .parsedEvents = 3, .importedEvents = 3, .daysUpdated = 1}},
        {"the line is finished", [&] { test::appendFile(file, claudeLine(3).substr(40) + "\n"); },
         Counts{.filesScanned = 1, .parsedEvents = 1, .importedEvents = 1, .daysUpdated = 1}},
        {"appended", [&] { test::appendFile(file, claudeLines(4, 2)); },
         Counts{.filesScanned = 1, .parsedEvents = 2, .importedEvents = 2, .daysUpdated = 1}},
        {"unchanged", [] {}, Counts{.filesScanned = 1}},
        {"truncated", [&] { test::writeFile(file, claudeLines(0, 2)); },
         Counts{.filesScanned = 1, .parsedEvents = 2, .duplicateEvents = 2}},
        {"rewritten in place, same size",
         [&] {
             test::writeFile(file, claudeLines(6, 2));
             ASSERT_EQ(fs::file_size(file), claudeLines(0, 2).size());
         },
         Counts{.filesScanned = 1, .parsedEvents = 2, .importedEvents = 2, .daysUpdated = 1}},
        {"deleted and created again, longer",
         [&] {
             fs::remove(file);
             test::writeFile(file, claudeLines(6, 2) + claudeLines(20, 1));
         },
         Counts{.filesScanned = 1, .parsedEvents = 3, .importedEvents = 1, .duplicateEvents = 2, .daysUpdated = 1}},
    };
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(run(), step.expected) << step.name;
        const auto stored = checkpoint(file);
        ASSERT_TRUE(stored) << step.name;
        const std::string contents = test::readFile(file);
        EXPECT_EQ(stored->byteOffset, contents.rfind('\n') + 1) << step.name;
        EXPECT_EQ(stored->fileSize, contents.size()) << step.name;
    }
}

TEST_F(ImportServiceTest, LineClassesAndLimits) {
    const std::string event = claudeLine(1);
    std::string exact = claudeLine(2);
    exact.resize(8388608, ' ');  // JSON white space after the record
    std::string over = claudeLine(3);
    over.resize(8388609, ' ');
    test::writeFile(logs() / "crlf.jsonl", event + "\r\n\r\n[1]\r\n{}\r\n{\r\n");
    test::writeFile(logs() / "long.jsonl", exact + "\n" + over + "\n" + claudeLine(4) + "\n" + over);
    const auto result = run();
    EXPECT_EQ(result, (Counts{.filesScanned = 2,
                              .parsedEvents = 3,
                              .importedEvents = 3,
                              .daysUpdated = 1,
                              .malformedLines = 2,
                              .oversizedLines = 1}));
    EXPECT_EQ(UsageLogImportService::summaryText(result),
              "3 new events · 1 days updated · 2 malformed lines skipped · 1 oversized line skipped");
    EXPECT_EQ(checkpoint(logs() / "long.jsonl")->byteOffset, exact.size() + over.size() + claudeLine(4).size() + 3);
}

TEST_F(ImportServiceTest, DocumentSizeLimit) {
    std::string document = "[" + claudeLine(1) + "]";
    document.resize(157286400, ' ');
    test::writeFile(logs() / "exact.json", document);
    document += ' ';
    test::writeFile(logs() / "over.json", document);
    EXPECT_EQ(run(),
              (Counts{.filesScanned = 2, .parsedEvents = 1, .importedEvents = 1, .daysUpdated = 1, .skippedFiles = 1}));
    EXPECT_FALSE(checkpoint(logs() / "over.json"));
    EXPECT_EQ(UsageLogImportError::fileTooLarge("logs/a.json").description(),
              "logs/a.json is too large to import on this device.");
    EXPECT_THROW(service_->readDocument(logs() / "over.json", "over.json"), UsageLogImportError);
}

TEST_F(ImportServiceTest, UnchangedDocumentIsNotReadAndGrownOneIsReadWhole) {
    const fs::path file = logs() / "doc.json";
    test::writeFile(file, "[" + claudeLine(1) + "," + claudeLine(2) + "]");
    EXPECT_EQ(run(), (Counts{.filesScanned = 1, .parsedEvents = 2, .importedEvents = 2, .daysUpdated = 1}));

    // Same size, identity and modification time: the new contents are never looked at.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    {
        const int fd = ::open(file.c_str(), O_WRONLY);
        const std::string other = "[" + claudeLine(3) + "," + claudeLine(4) + "]";
        ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    EXPECT_EQ(run(), (Counts{.filesScanned = 1}));

    test::writeFile(file, "[" + claudeLine(1) + "," + claudeLine(2) + "," + claudeLine(5) + "]");
    EXPECT_EQ(
        run(),
        (Counts{.filesScanned = 1, .parsedEvents = 3, .importedEvents = 1, .duplicateEvents = 2, .daysUpdated = 1}));
}

// A log may escape a NUL byte into a text ("\u0000"). The history stores no text holding one,
// since the carry-over of a damaged history takes such a text for damage: the NUL is left out,
// a text of nothing else is none, and the event counts as it would with it. Its day then
// survives a damaged history whose logs are gone.
TEST_F(ImportServiceTest, ANulEscapedInALogsTextIsLeftOutOfTheHistory) {
    test::writeFile(logs() / "claude.jsonl",
                    R"({"type":"assistant","timestamp":"2025-03-04T05:00:00.000Z","uuid":"n-1","sessionId":"s\u00001",)"
                    R"("message":{"model":"claude\u0000sonnet-4","usage":{"input_tokens":10,"output_tokens":5}}})"
                    "\n"
                    R"({"type":"assistant","timestamp":"2025-03-04T06:00:00.000Z","uuid":"n-2","sessionId":"s1",)"
                    R"("message":{"model":"\u0000","usage":{"output_tokens":7}}})"
                    "\n");
    test::writeFile(logs() / "codex.jsonl", std::string(R"({"type":"session_meta","payload":{"id":"sess\u0000-1"}})") +
                                                "\n" + R"({"type":"turn_context","payload":{"model":"gpt-5\u0000"}})" +
                                                "\n" + codexTotal(1, 100, 20, 10) + "\n");
    // Priced from the model as logged: the Claude one's is known, the others' are not.
    EXPECT_EQ(
        run(),
        (Counts{
            .filesScanned = 2, .parsedEvents = 3, .importedEvents = 3, .daysUpdated = 2, .unpricedTokens = 7 + 110}));
    {
        SQLite::Database db(database_.string());
        SQLite::Statement query(db,
                                "SELECT model, sessionID, outputTokens FROM importedUsageEvent ORDER BY occurredAt");
        std::vector<std::string> rows;
        while (query.executeStep()) {
            std::string row;
            for (int column = 0; column < 3; ++column) {
                const SQLite::Column value = query.getColumn(column);
                const std::string text = value.isNull() ? "none" : value.getString();
                EXPECT_EQ(text.find('\0'), std::string::npos) << value.getString();
                row += (column > 0 ? "|" : "") + text;
            }
            rows.push_back(row);
        }
        EXPECT_EQ(rows, (std::vector<std::string>{"claudesonnet-4|s1|5", "none|s1|7", "gpt-5|sess-1|10"}));
    }
    const std::vector<DailyUsageSummary> before = days();
    ASSERT_EQ(before.size(), 2u);
    for (const DailyUsageSummary& day : before) {
        EXPECT_EQ(day.topModel.value_or("").find('\0'), std::string::npos) << *day.topModel;
    }

    service_.reset();
    store_.reset();
    UsageHistoryStore::setAsideDamagedFile(database_);
    fs::remove_all(logs());
    UsageHistoryStore replacement(database_, true);
    ASSERT_TRUE(replacement.carryOver().has_value());
    EXPECT_EQ(replacement.carryOver()->failure, std::nullopt);
    EXPECT_EQ(replacement.carryOver()->events, 3);
    EXPECT_EQ(replacement.dailySummaries(Date::distantPast()), before);
}

TEST_F(ImportServiceTest, CodexLogReadOverManyRunsGivesTheEventsOfOneRead) {
    std::vector<std::string> lines = {
        R"({"type":"session_meta","payload":{"id":"sess-1"}})",
        R"({"type":"turn_context","payload":{"model":"gpt-5"}})",
        codexTotal(1, 100, 20, 10),
        codexTotal(2, 150, 20, 30),
        codexTotal(3, 150, 20, 30),  // repeated total
        codexTotal(4, 40, 0, 5),     // counter reset
        codexTotal(5, 90, 10, 9),
    };
    std::string whole;
    for (const auto& line : lines) whole += line + "\n";
    test::writeFile(dir_ / "once/rollout.jsonl", whole);
    EXPECT_EQ(run({dir_ / "once"}).importedEvents, 4);
    const auto expected = days();

    // Into a fresh database, a line at a time, each cut in the middle first.
    freshDatabase();
    const fs::path file = logs() / "rollout.jsonl";
    test::writeFile(file, "");
    int64_t imported = 0;
    for (const auto& line : lines) {
        test::appendFile(file, line.substr(0, line.size() / 2));
        imported += run().importedEvents;
        test::appendFile(file, line.substr(line.size() / 2) + "\n");
        imported += run().importedEvents;
    }
    EXPECT_EQ(imported, 4);
    EXPECT_EQ(days(), expected);
}

// The store fails part-way through a file (a trigger aborts inserts beyond a count), as a
// crash would; running again ends with exactly the totals of one clean run.
TEST_F(ImportServiceTest, InterruptedRunThenRunAgainEqualsOneCleanRun) {
    test::writeFile(logs() / "big.jsonl", claudeLines(0, 1200));
    test::writeFile(logs() / "small.jsonl", claudeLines(5000, 10));

    EXPECT_EQ(run(), (Counts{.filesScanned = 2, .parsedEvents = 1210, .importedEvents = 1210, .daysUpdated = 1}));
    const auto clean = days();

    for (const bool checkpointsSurvive : {true, false}) {
        SCOPED_TRACE(checkpointsSurvive ? "checkpoints saved" : "checkpoints lost");
        freshDatabase();
        defaults_.remove(kKey);
        {
            SQLite::Database db((dir_ / "history.sqlite").string(), SQLite::OPEN_READWRITE);
            db.exec(
                "CREATE TRIGGER failAfter BEFORE INSERT ON importedUsageEvent "
                "WHEN (SELECT count(*) FROM importedUsageEvent) >= 700 BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
        }
        service_->setImportThreads(8);  // files are read by a pool, batches stored in order
        // The store's failure ends the run; the first batch of 500 stays stored, and the
        // file's checkpoint stays as it was before the run.
        try {
            run({logs() / "big.jsonl"});
            ADD_FAILURE() << "the run did not fail";
        } catch (const UsageLogImportError& error) {
            EXPECT_EQ(error.kind(), UsageLogImportError::Kind::databaseUnavailable);
            EXPECT_THAT(error.what(), ::testing::StartsWith("Local usage storage is unavailable. "));
            EXPECT_THAT(error.what(), ::testing::HasSubstr("disk gone"));
        }
        EXPECT_EQ(checkpoint(logs() / "big.jsonl"), std::nullopt);
        if (!checkpointsSurvive) defaults_.remove(kKey);
        {
            SQLite::Database db((dir_ / "history.sqlite").string(), SQLite::OPEN_READWRITE);
            db.exec("DROP TRIGGER failAfter");
        }
        const auto again = run();
        EXPECT_EQ(again.importedEvents, 710);
        EXPECT_EQ(again.duplicateEvents, 500);
        EXPECT_EQ(days(), clean);
    }
}

TEST_F(ImportServiceTest, StoreFailureOnADocumentLeavesItForTheNextRun) {
    test::writeFile(logs() / "doc.json", "[" + claudeLine(1) + "]");
    {
        SQLite::Database db((dir_ / "history.sqlite").string(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TRIGGER failAll BEFORE INSERT ON importedUsageEvent BEGIN SELECT RAISE(ABORT, 'no'); END");
    }
    EXPECT_THROW(run(), UsageLogImportError);
    EXPECT_FALSE(checkpoint(logs() / "doc.json"));
    {
        SQLite::Database db((dir_ / "history.sqlite").string(), SQLite::OPEN_READWRITE);
        db.exec("DROP TRIGGER failAll");
    }
    EXPECT_EQ(run(), (Counts{.filesScanned = 1, .parsedEvents = 1, .importedEvents = 1, .daysUpdated = 1}));
}

// A time the history cannot hold is an unusable record, counted nowhere; it neither fails
// its batch nor stops its file's checkpoint.
TEST_F(ImportServiceTest, TimesOutsideWhatTheHistoryHoldsAreDroppedAndTheFileMovesOn) {
    const std::string farFuture = "9999-12-31T23:00:00-02:00";  // year 10000 in UTC
    test::writeFile(logs() / "s.jsonl",
                    claudeLine(1) + "\n" + claudeLineAt(farFuture, "far-1") + "\n" + claudeLine(2) + "\n");
    test::writeFile(logs() / "doc.json", "[" + claudeLine(3) + "," + claudeLineAt(farFuture, "far-2") + "]");
    EXPECT_EQ(run(), (Counts{.filesScanned = 2, .parsedEvents = 3, .importedEvents = 3, .daysUpdated = 1}));
    EXPECT_EQ(checkpoint(logs() / "s.jsonl")->byteOffset, fs::file_size(logs() / "s.jsonl"));
    test::appendFile(logs() / "s.jsonl", claudeLine(4) + "\n");
    EXPECT_EQ(run(), (Counts{.filesScanned = 2, .parsedEvents = 1, .importedEvents = 1, .daysUpdated = 1}));
}

TEST_F(ImportServiceTest, RunTotalsSaturateInsteadOfOverflowing) {
    // One unpriced record of 9e18 tokens in each of two files.
    const std::string huge = "9000000000000000000";
    test::writeFile(logs() / "a.jsonl",
                    claudeLineAt("2025-03-04T05:00:00Z", "a", 9000000000000000000, "mystery") + "\n");
    test::writeFile(logs() / "b.jsonl",
                    claudeLineAt("2025-03-04T06:00:00Z", "b", 9000000000000000000, "mystery") + "\n");
    const auto result = run();
    EXPECT_EQ(result.unpricedTokens, std::numeric_limits<int64_t>::max());
    EXPECT_THAT(UsageLogImportService::summaryText(result), ::testing::HasSubstr(" unpriced tokens"));
}

// Saves of the settings are watched to see what the history file held at that moment.
class WatchedDefaults final : public UserDefaults {
public:
    std::function<void(std::string_view key)> onWrite;

    std::optional<std::string> data(std::string_view key) const override { return inner_.data(key); }
    std::optional<bool> boolean(std::string_view key) const override { return inner_.boolean(key); }
    std::optional<int64_t> integer(std::string_view key) const override { return inner_.integer(key); }
    std::optional<std::string> string(std::string_view key) const override { return inner_.string(key); }
    void setData(std::string_view key, std::string_view bytes) override {
        if (onWrite) onWrite(key);
        inner_.setData(key, bytes);
    }
    void setBoolean(std::string_view key, bool value) override { inner_.setBoolean(key, value); }
    void setInteger(std::string_view key, int64_t value) override { inner_.setInteger(key, value); }
    void setString(std::string_view key, std::string_view value) override { inner_.setString(key, value); }
    bool contains(std::string_view key) const override { return inner_.contains(key); }
    void remove(std::string_view key) override { inner_.remove(key); }

private:
    InMemoryUserDefaults inner_;
};

// Commits wait in the write-ahead log until a checkpoint of it; the import positions that
// point past a run's events are saved only once those events are in the database file, and
// the log is left empty.
TEST_F(ImportServiceTest, EventsReachTheDatabaseFileBeforeTheirCheckpointsAreSaved) {
    test::writeFile(logs() / "s.jsonl", claudeLines(0, 1200));
    const fs::path wal = database_.string() + "-wal";
    WatchedDefaults defaults;
    std::vector<uintmax_t> walSizesAtSave;
    defaults.onWrite = [&](std::string_view) { walSizesAtSave.push_back(fs::file_size(wal)); };
    UsageLogImportCheckpointStore checkpoints(defaults, kKey);
    EXPECT_EQ(service_->importLogs({logs()}, checkpoints).importedEvents, 1200);
    EXPECT_EQ(walSizesAtSave, std::vector<uintmax_t>{0});
    EXPECT_EQ(fs::file_size(wal), 0u);
}

// A failure of the history store is no failure of a log file: the run ends with a clear
// error, the unfinished file keeps its position, and once the cause is gone the next run
// ends with the history of one clean run.
TEST_F(ImportServiceTest, StoreFailuresEndTheRunAndTheNextRunCompletesTheHistory) {
    const fs::path file = logs() / "s.jsonl";
    test::writeFile(file, claudeLines(0, 1200));
    run();
    const auto clean = days();

    test::TempDir readOnlyDir;
    test::ScopedTinyFileSystem tiny("1m");
    std::unique_ptr<test::ScopedFilePermissions> permissions;
    struct Case {
        const char* name;
        std::function<bool()> breakIt;  // false: this machine cannot set the case up
        std::function<void()> repairIt;
        const char* cause;
    };
    const Case cases[] = {
        {"history file read-only",
         [&] {
             openStoreAt(readOnlyDir / "history.sqlite");
             service_.reset();
             store_.reset();
             permissions = std::make_unique<test::ScopedFilePermissions>();
             fs::permissions(database_, fs::perms::owner_read);
             openStoreAt(database_);
             return true;
         },
         [&] {
             fs::permissions(database_, fs::perms::owner_read | fs::perms::owner_write);
             permissions.reset();
             openStoreAt(database_);
         },
         "readonly"},
        {"disk full",
         [&] {
             if (!tiny.mounted()) return false;
             openStoreAt(tiny.path() / "history.sqlite");
             return true;
         },
         [&] { ASSERT_EQ(::system(("mount -o remount,size=64m " + tiny.path().string()).c_str()), 0); }, "full"},
        {"history file damaged in its middle",
         [&] {
             openStoreAt(dir_ / "damaged.sqlite");
             test::writeFile(file, claudeLines(0, 600));
             EXPECT_EQ(run().importedEvents, 600);
             store_.reset();
             service_.reset();
             // The second half of the pages (event rows and their index) become zeros.
             const auto size = fs::file_size(database_);
             std::string bytes = test::readFile(database_);
             std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(size / 2 / 4096 * 4096), bytes.end(), '\0');
             test::writeFile(database_, bytes);
             test::writeFile(file, claudeLines(0, 1200));
             openStoreAt(database_);
             return true;
         },
         [&] {
             // The damaged file is thrown away; a new history means reading from the start.
             service_.reset();
             store_.reset();
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database_.string() + suffix);
             defaults_.remove(kKey);
             openStoreAt(database_);
         },
         "malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults_.remove(kKey);
        test::writeFile(file, claudeLines(0, 1200));
        if (!c.breakIt()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": no tmpfs can be mounted here\n";
            continue;
        }
        const auto before = checkpoint(file);
        try {
            run();
            ADD_FAILURE() << "the run did not fail";
        } catch (const UsageLogImportError& error) {
            EXPECT_EQ(error.kind(), UsageLogImportError::Kind::databaseUnavailable);
            EXPECT_THAT(error.what(), ::testing::StartsWith("Local usage storage is unavailable. "));
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.cause));
        }
        EXPECT_EQ(checkpoint(file), before);
        c.repairIt();
        const auto again = run();
        EXPECT_EQ(again.skippedFiles, 0);
        EXPECT_EQ(days(), clean);
        EXPECT_EQ(test::integrityCheck(database_), "ok");
    }
}

// A run asked to stop (the application quits) ends between two batches with `stopped`. What
// its batches stored stays, with their files' positions, in a file the next opening finds
// whole and indexed; the next run goes on from there, reading no stored line again, to the
// history one clean run gives. So with one thread and with a pool, at the first boundary
// (nothing stored), the second, and one in the middle of a Codex log whose running totals
// go on across its batches.
TEST_F(ImportServiceTest, AStopRequestEndsTheRunBetweenBatchesAndTheNextRunGoesOnFromThere) {
    for (int f = 0; f < 6; ++f)
        test::writeFile(logs() / ("claude/s" + std::to_string(f) + ".jsonl"), claudeLines(f * 100, 23));
    std::string codex = R"({"type":"session_meta","payload":{"id":"sess-1"}})"
                        "\n"
                        R"({"type":"turn_context","payload":{"model":"gpt-5"}})"
                        "\n";
    for (int n = 0; n < 40; ++n) codex += codexTotal(n, 100 * (n + 1), 10 * n, 7 * (n + 1)) + "\n";
    test::writeFile(logs() / "codex/rollout.jsonl", codex);
    test::writeFile(logs() / "claude/doc.json", "[" + claudeLine(900) + "," + claudeLine(901) + "]");
    const UsageLogImportLimits limits{.eventBatchSize = 5};

    openStoreAt(dir_ / "clean.sqlite");
    InMemoryUserDefaults cleanDefaults;
    UsageLogImportCheckpointStore cleanCheckpoints(cleanDefaults, kKey);
    const UsageLogImportResult clean = UsageLogImportService(*store_, limits).importLogs({logs()}, cleanCheckpoints);
    const auto cleanRows = test::tableRows(database_, "importedUsageEvent");
    const auto cleanDays = days();
    ASSERT_EQ(clean.duplicateEvents, 0);

    struct Case {
        size_t threads;
        int stopAt;  // the boundary, counted from 1, at which the request says stop
    };
    for (const Case& c : {Case{1, 1}, Case{1, 2}, Case{1, 9}, Case{4, 1}, Case{4, 2}, Case{4, 9}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, stop at boundary " + std::to_string(c.stopAt));
        defaults_.remove(kKey);
        freshDatabase();
        UsageLogImportService service(*store_, limits);
        service.setImportThreads(c.threads);
        int asked = 0;
        try {
            UsageLogImportCheckpointStore checkpoints(defaults_, kKey);
            service.importLogs({logs()}, checkpoints, [&] { return ++asked == c.stopAt; });
            ADD_FAILURE() << "the run did not stop";
        } catch (const UsageLogImportError& error) {
            EXPECT_EQ(error.kind(), UsageLogImportError::Kind::stopped);
            EXPECT_STREQ(error.what(), "The import was stopped before its end.");
        }
        EXPECT_EQ(asked, c.stopAt);
        const auto kept = static_cast<int64_t>(test::tableRows(database_, "importedUsageEvent").size());
        EXPECT_EQ(kept == 0, c.stopAt == 1);
        EXPECT_LT(kept, clean.importedEvents);
        EXPECT_EQ(test::integrityCheck(database_), "ok");
        EXPECT_EQ(test::eventIndexCount(database_), 4);

        const auto next = run();
        EXPECT_EQ(next.importedEvents, clean.importedEvents - kept);
        EXPECT_EQ(next.parsedEvents, clean.parsedEvents - kept);
        EXPECT_EQ(next.duplicateEvents, 0);
        EXPECT_TRUE(test::tableRows(database_, "importedUsageEvent") == cleanRows);
        EXPECT_EQ(days(), cleanDays);
    }
}

// The files of a history (the database and its log) copied from one name to another; a
// missing log is removed at the destination.
void copyHistory(const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal"}) {
        const fs::path source = from.string() + suffix;
        const fs::path target = to.string() + suffix;
        fs::remove(target);
        if (fs::exists(source)) fs::copy_file(source, target);
    }
    fs::remove(to.string() + "-shm");
}

// A disk that fills up during a run: at each commit in turn (the group's own, one at its
// size limit, the one that builds a first import's indexes), at every third write, and, where
// a tmpfs can be mounted, with the history on one of each size in steps of 8 KiB; all this in
// a first import, an append to a kept history, and a run whose group commits at its batch
// limit. Such a run ends with a clear error; whatever it could not commit, no import position
// may be left past it, so once there is room again the next run completes the history to
// what one clean run gives.
TEST_F(ImportServiceTest, AFullDiskNeverLeavesPositionsPastEventsThatWereNotCommitted) {
    service_.reset();
    store_.reset();
    test::ScopedTinyFileSystem tiny("64m");
    test::ScopedFillingDisk disk;  // for every connection opened from here on
    struct CloseFirst {            // the store's connections close before the disk goes
        std::unique_ptr<UsageLogImportService>& service;
        std::unique_ptr<UsageHistoryStore>& store;
        ~CloseFirst() {
            service.reset();
            store.reset();
        }
    } closeFirst{service_, store_};

    enum class Fill { atCommit, atWrite, tmpfsSize };
    struct Scenario {
        const char* name;
        std::function<void(const fs::path& logs)> before;  // the logs of the history the run starts from
        std::function<void(const fs::path& logs)> during;  // what the run finds new
        std::vector<std::string> roots;                    // inside the logs folder
        int64_t batchSize;
        std::vector<Fill> fills;
        size_t threads;
    };
    const Scenario scenarios[] = {
        {"first import",
         [](const fs::path&) {},
         [](const fs::path& logs) {
             test::writeFile(logs / "a.jsonl", claudeLines(0, 250));
             test::writeFile(logs / "b.jsonl", claudeLines(1000, 60));
             test::writeFile(logs / "doc.json", "[" + claudeLine(2000) + "," + claudeLine(2001) + "]");
         },
         {""},
         100,
         {Fill::atCommit, Fill::atWrite, Fill::tmpfsSize},
         0},
        {"append",
         [](const fs::path& logs) {
             test::writeFile(logs / "a.jsonl", claudeLines(0, 150));
             test::writeFile(logs / "b.jsonl", claudeLines(1000, 50));
         },
         [](const fs::path& logs) {
             test::appendFile(logs / "a.jsonl", claudeLines(150, 120));
             test::appendFile(logs / "b.jsonl", claudeLines(1050, 30));
             test::writeFile(logs / "c.jsonl", claudeLines(3000, 80));
             test::writeFile(logs / "doc.json", "[" + claudeLine(2000) + "]");
         },
         {""},
         100,
         {Fill::atCommit, Fill::atWrite, Fill::tmpfsSize},
         1},
        // One event per batch: the group commits at its limit of batches inside big.jsonl,
        // with a.jsonl's batches in it.
        {"commit at the group's batch limit",
         [](const fs::path&) {},
         [](const fs::path& logs) {
             test::writeFile(logs / "a/a.jsonl", claudeLines(0, 3));
             test::writeFile(logs / "b/big.jsonl", claudeLines(10000, 8300));
         },
         {"a", "b"},
         1,
         {Fill::atCommit},
         1},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        const test::TempDir folder;
        const fs::path logs = folder / "logs";
        std::vector<fs::path> roots;
        for (const std::string& root : s.roots) roots.push_back(logs / root);
        const auto open = [&](const fs::path& database) {
            openStoreAt(database);
            service_ =
                std::make_unique<UsageLogImportService>(*store_, UsageLogImportLimits{.eventBatchSize = s.batchSize});
            service_->setImportThreads(s.threads);
        };
        const auto close = [&] {
            service_.reset();
            store_.reset();
        };
        // The history the run starts from, with its positions.
        defaults_.remove(kKey);
        s.before(logs);
        open(folder / "start.sqlite");
        if (fs::exists(logs)) run(roots);
        const std::optional<std::string> startPositions = defaults_.data(kKey);
        close();
        const uintmax_t startBytes = fs::file_size(folder / "start.sqlite");
        s.during(logs);

        // What one clean run gives.
        copyHistory(folder / "start.sqlite", folder / "clean.sqlite");
        open(folder / "clean.sqlite");
        ASSERT_GT(run(roots).importedEvents, 0);
        const auto clean = days();

        for (const Fill fill : s.fills) {
            if (fill == Fill::tmpfsSize && !tiny.mounted()) {
                std::cout << "[ SKIPPED  ] " << s.name << " on a tmpfs: no tmpfs can be mounted here\n";
                continue;
            }
            // Every commit; every third write (a frame of the log is two writes, its header and
            // its page); tmpfs sizes from the starting history's on, 8 KiB apart.
            for (int n = 1;; n += fill == Fill::atWrite ? 3 : 1) {
                SCOPED_TRACE((fill == Fill::atCommit  ? "full at commit "
                              : fill == Fill::atWrite ? "full at write "
                                                      : "tmpfs step ") +
                             std::to_string(n));
                close();
                const fs::path database = (fill == Fill::tmpfsSize ? tiny.path() : folder.path()) / "history.sqlite";
                if (fill == Fill::tmpfsSize) {
                    for (const auto& entry : fs::directory_iterator(tiny.path())) fs::remove(entry.path());
                    ASSERT_TRUE(tiny.resize(std::to_string(startBytes + static_cast<uintmax_t>(n) * 8192)));
                }
                copyHistory(folder / "start.sqlite", database);
                if (startPositions) {
                    defaults_.setData(kKey, *startPositions);
                } else {
                    defaults_.remove(kKey);
                }
                bool failed = false;
                try {
                    open(database);
                    if (fill == Fill::atCommit) disk.fillAtCommit(n);
                    if (fill == Fill::atWrite) disk.fillAtWrite(n);
                    run(roots);
                } catch (const HistoryStoreError&) {
                    failed = true;  // no room even to open the history (its shared-memory file)
                } catch (const UsageLogImportError& error) {
                    failed = true;
                    EXPECT_EQ(error.kind(), UsageLogImportError::Kind::databaseUnavailable);
                    EXPECT_THAT(error.what(), ::testing::HasSubstr("full"));
                }
                const bool filled = fill == Fill::tmpfsSize ? failed : disk.refusedAWrite();
                disk.makeRoom();
                if (fill == Fill::tmpfsSize) {
                    ASSERT_TRUE(tiny.resize("64m"));
                }
                if (!filled) {
                    EXPECT_FALSE(failed);
                    break;  // the run needed fewer commits, writes or bytes: so does every later n
                }
                if (!store_) open(database);
                const auto again = run(roots);
                EXPECT_EQ(again.skippedFiles, 0);
                EXPECT_EQ(days(), clean);
                if (days() != clean) break;  // one account of a lost history is enough
            }
        }
    }
}

// A log emptied and written again keeps its identity and, when it grows past the old
// position, would otherwise resume in the middle of other bytes.
TEST_F(ImportServiceTest, LogRewrittenLargerFromItsStartIsReadAgainWhole) {
    const fs::path file = logs() / "s.jsonl";
    test::writeFile(file, claudeLines(0, 3));
    EXPECT_EQ(run(), (Counts{.filesScanned = 1, .parsedEvents = 3, .importedEvents = 3, .daysUpdated = 1}));
    {
        // Same file (same creation time), emptied and written larger.
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
        const std::string other = claudeLines(100, 5);
        ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
        ::close(fd);
    }
    EXPECT_EQ(run(), (Counts{.filesScanned = 1, .parsedEvents = 5, .importedEvents = 5, .daysUpdated = 1}));

    // A checkpoint written before the fingerprint existed still resumes at its offset.
    {
        UsageLogImportCheckpointStore checkpoints(defaults_, kKey);
        auto old = *checkpoints.checkpoint(file);
        ASSERT_TRUE(old.precedingBytesHash);
        old.precedingBytesHash.reset();
        checkpoints.setCheckpoint(old, file);
        checkpoints.save();
    }
    test::appendFile(file, claudeLines(200, 2));
    EXPECT_EQ(run(), (Counts{.filesScanned = 1, .parsedEvents = 2, .importedEvents = 2, .daysUpdated = 1}));
}

TEST_F(ImportServiceTest, AnUnreadableSubFolderCountsAsSkipped) {
    test::writeFile(logs() / "open/a.jsonl", claudeLine(1) + "\n");
    test::writeFile(logs() / "closed/b.jsonl", claudeLine(2) + "\n");
    test::ScopedFilePermissions permissions;
    fs::permissions(logs() / "closed", fs::perms::none);
    const auto result = run();
    fs::permissions(logs() / "closed", fs::perms::owner_all);
    EXPECT_EQ(result,
              (Counts{.filesScanned = 1, .parsedEvents = 1, .importedEvents = 1, .daysUpdated = 1, .skippedFiles = 1}));
}

// Nothing is lost when the positions cannot be saved, but every later run reads everything
// again: the run says so.
TEST_F(ImportServiceTest, ACheckpointSaveThatFailsIsReported) {
    test::writeFile(logs() / "a.jsonl", claudeLine(1) + "\n");
    test::writeFile(dir_ / "blocker", "a file where the settings folder should be");
    SettingsFileUserDefaults defaults(dir_ / "blocker/settings.ini");
    UsageLogImportCheckpointStore checkpoints(defaults, kKey);
    const auto result = service_->importLogs({logs()}, checkpoints);
    EXPECT_FALSE(result.checkpointsSaved);
    EXPECT_EQ(result.checkpointSaveFailure, "the settings could not be written (the settings file's lock " +
                                                (dir_ / "blocker/settings.ini.lock").string() +
                                                " could not be made: Not a directory)");
    EXPECT_EQ(UsageLogImportService::summaryText(result), "1 new events · 1 days updated · import positions not saved");
    const auto saved = run();
    EXPECT_TRUE(saved.checkpointsSaved);
    EXPECT_EQ(saved.checkpointSaveFailure, "");
}

// On a disk too small for the positions, the run says they were not saved, and the settings
// file around them (other settings live there too) is left as it was, never cut short.
TEST_F(ImportServiceTest, PositionsThatDoNotFitAreReportedAndTheSettingsFileStaysWhole) {
    test::ScopedTinyFileSystem tiny("64k");
    if (!tiny.mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here";
    // Enough files that their positions need more room than the file system has.
    for (int n = 0; n < 400; ++n) test::writeFile(logs() / ("f" + std::to_string(n) + ".jsonl"), claudeLine(n) + "\n");
    const fs::path file = tiny.path() / "settings.ini";
    SettingsFileUserDefaults defaults(file);
    defaults.setString("other", "setting");
    const std::string before = test::readFile(file);

    UsageLogImportCheckpointStore checkpoints(defaults, kKey);
    const auto result = service_->importLogs({logs()}, checkpoints);
    EXPECT_EQ(result.importedEvents, 400);
    EXPECT_FALSE(result.checkpointsSaved);
    EXPECT_EQ(result.checkpointSaveFailure, "the settings could not be written (" + file.string() +
                                                " could not be written: No space left on device)");
    EXPECT_THAT(UsageLogImportService::summaryText(result), ::testing::HasSubstr("import positions not saved"));
    EXPECT_TRUE(test::readFile(file) == before) << "the settings file is the old one, whole";
    EXPECT_EQ(SettingsFileUserDefaults(file).string("other"), "setting");
}

// A tree with what a pool must keep in order: many batches per file (small limits), Codex
// running totals carried from batch to batch and from run to run, the same events in two
// files, malformed and oversized lines, unfinished last lines, documents, a file met twice,
// and files that cannot be read.
void writeMixedTree(const fs::path& logs, int round) {
    for (int f = 0; f < 24; ++f) {
        std::string claude;
        std::string codex = round == 0 ? R"({"type":"session_meta","payload":{"id":"sess-)" + std::to_string(f) +
                                             "\"}}\n" + R"({"type":"turn_context","payload":{"model":"gpt-5"}})" + "\n"
                                       : "";
        for (int n = 0; n < 5 + f * 3; ++n) {
            const int serial = round * 1000 + n;
            claude += claudeLine(f % 5 == 0 ? serial : f * 10000 + serial) + "\n";  // every fifth file repeats one
            codex += codexTotal(serial, 100 * (serial + 1), 10 * serial, 7 * (serial + 1)) + "\n";
            if (n % 11 == 3) claude += "{not json\n";
            if (n % 13 == 5) codex += std::string(400, 'x') + "\n";  // oversized with the test's limits
        }
        fs::create_directories(logs / ("claude/p" + std::to_string(f % 4)));
        fs::create_directories(logs / "codex");
        test::appendFile(logs / ("claude/p" + std::to_string(f % 4) + "/s" + std::to_string(f) + ".jsonl"), claude);
        test::appendFile(logs / ("codex/r" + std::to_string(f) + ".jsonl"), codex + "{\"type\":\"event");
        // The unfinished line is completed by the next round.
        if (round > 0) test::appendFile(logs / ("codex/r" + std::to_string(f) + ".jsonl"), "\"}\n");
    }
    test::writeFile(logs / ("claude/doc" + std::to_string(round) + ".json"),
                    "[" + claudeLine(50000 + round) + "," + claudeLine(3) + "]");
}

TEST_F(ImportServiceTest, APoolOfThreadsImportsExactlyAsOneThreadDoes) {
    writeMixedTree(logs(), 0);
    const UsageLogImportLimits limits{
        .maximumDocumentBytes = 1 << 20, .streamChunkBytes = 64, .maximumJSONLineBytes = 300, .eventBatchSize = 7};
    struct Outcome {
        std::vector<UsageLogImportResult> results;
        std::vector<DailyUsageSummary> days;
        std::map<std::string, UsageLogImportCheckpoint> checkpoints;
    };
    std::vector<Outcome> outcomes;
    for (const size_t threads : {size_t{1}, size_t{8}, size_t{3}}) {
        SCOPED_TRACE(threads);
        test::TempDir copy;
        fs::copy(logs(), copy / "logs", fs::copy_options::recursive);
        ASSERT_EQ(::mkfifo((copy / "logs/claude/pipe.jsonl").c_str(), 0600), 0);
        openStoreAt(copy / "history.sqlite");
        UsageLogImportService service(*store_, limits);
        service.setImportThreads(threads);
        InMemoryUserDefaults defaults;
        UsageLogImportCheckpointStore checkpoints(defaults, kKey);
        const std::vector<fs::path> roots = {copy / "logs/claude", copy / "logs/codex",
                                             copy / "logs/claude/p1/s1.jsonl"};
        Outcome outcome;
        for (int round = 1; round <= 2; ++round) {
            outcome.results.push_back(service.importLogs(roots, checkpoints));
            writeMixedTree(copy / "logs", round);
        }
        outcome.results.push_back(service.importLogs(roots, checkpoints));
        outcome.days = days();
        for (const auto& [key, checkpoint] : checkpoints.values()) {
            // Keyed by the copy's paths: compare by the file's place in the tree.
            outcome.checkpoints.emplace(key, checkpoint);
        }
        outcomes.push_back(std::move(outcome));
        store_.reset();
    }
    const Outcome& one = outcomes[0];
    EXPECT_GT(one.results[0].parsedEvents, 300);
    EXPECT_GT(one.results[0].duplicateEvents, 0);
    EXPECT_GT(one.results[0].malformedLines, 0);
    EXPECT_GT(one.results[0].oversizedLines, 0);
    EXPECT_EQ(one.results[0].skippedFiles, 1);
    for (size_t i = 1; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].results, one.results);
        EXPECT_EQ(outcomes[i].days, one.days);
        ASSERT_EQ(outcomes[i].checkpoints.size(), one.checkpoints.size());
        auto a = one.checkpoints.begin();
        auto b = outcomes[i].checkpoints.begin();
        std::multiset<std::string> left, right;
        for (; a != one.checkpoints.end(); ++a, ++b) {
            UsageLogImportCheckpoint x = a->second, y = b->second;
            x.fileIdentity.clear();  // the copies are different files
            y.fileIdentity.clear();
            x.modificationDate.reset();
            y.modificationDate.reset();
            left.insert(x.encodedText());
            right.insert(y.encodedText());
        }
        EXPECT_EQ(left, right);
    }
}

TEST(ImportSummaryTest, SummaryText) {
    struct Case {
        UsageLogImportResult result;
        const char* text;
    };
    const Case cases[] = {
        {Counts{.filesScanned = 1, .parsedEvents = 12, .importedEvents = 12, .daysUpdated = 2},
         "12 new events · 2 days updated"},
        {Counts{.filesScanned = 1}, "No new usage found"},
        {Counts{.filesScanned = 1, .parsedEvents = 7, .duplicateEvents = 7, .skippedFiles = 1},
         "No new usage found · 7 events already imported · 1 file skipped"},
        {Counts{.filesScanned = 3,
                .parsedEvents = 3,
                .importedEvents = 3,
                .daysUpdated = 1,
                .unpricedTokens = 1500,
                .skippedFiles = 2,
                .malformedLines = 1,
                .oversizedLines = 2},
         "3 new events · 1 days updated · 1.5k unpriced tokens · 2 files skipped · 1 malformed line skipped · "
         "2 oversized lines skipped"},
        {Counts{.filesScanned = 1, .parsedEvents = 1, .importedEvents = 1, .daysUpdated = 1},
         "1 new events · 1 days updated"},
        {Counts{.filesScanned = 1, .duplicateEvents = 1, .oversizedLines = 1},
         "No new usage found · 1 events already imported · 1 oversized line skipped"},
    };
    for (const auto& c : cases) EXPECT_EQ(UsageLogImportService::summaryText(c.result), c.text);
}

TEST(ImportSummaryTest, RunTallyCountsADayOnce) {
    IncrementalImportTotals run = IncrementalImportTotals::emptyRun();
    IncrementalImportTotals file = IncrementalImportTotals::emptyFile();
    file.updatedDayKeys = {"openAI|0.0", "anthropic|0.0"};
    file.parsedEvents = 2;
    run += file;
    file.updatedDayKeys = {"openAI|0.0"};
    run += file;
    const auto result = UsageLogImportResult::fromTotals(run);
    EXPECT_EQ(result.filesScanned, 2);
    EXPECT_EQ(result.parsedEvents, 4);
    EXPECT_EQ(result.daysUpdated, 2);
}

TEST(ImportSummaryTest, EveryRunTotalSaturates) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    IncrementalImportTotals full;
    for (int64_t* count : {&full.filesScanned, &full.parsedEvents, &full.importedEvents, &full.duplicateEvents,
                           &full.unpricedTokens, &full.skippedFiles, &full.malformedLines, &full.oversizedLines}) {
        *count = kMax - 1;
    }
    IncrementalImportTotals run = full;
    run += full;
    EXPECT_EQ(UsageLogImportResult::fromTotals(run), (Counts{.filesScanned = kMax,
                                                             .parsedEvents = kMax,
                                                             .importedEvents = kMax,
                                                             .duplicateEvents = kMax,
                                                             .unpricedTokens = kMax,
                                                             .skippedFiles = kMax,
                                                             .malformedLines = kMax,
                                                             .oversizedLines = kMax}));
}

TEST(CompanionLogSourceTest, ExistingFolders) {
    test::TempDir home;
    using Map = std::map<CompanionLogSource, std::vector<fs::path>>;
    EXPECT_EQ(existingFolders(home.path()), Map{});

    test::writeFile(home / ".claude/projects", "a plain file is not a folder");
    fs::create_directories(home / ".codex/archived_sessions");
    EXPECT_EQ(existingFolders(home.path()), (Map{{CompanionLogSource::codex, {home / ".codex/archived_sessions"}}}));

    fs::create_directories(home / ".config/claude/projects");
    fs::create_directories(home / ".codex/sessions");
    EXPECT_EQ(existingFolders(home.path()),
              (Map{{CompanionLogSource::claude, {home / ".config/claude/projects"}},
                   {CompanionLogSource::codex, {home / ".codex/sessions", home / ".codex/archived_sessions"}}}));
    EXPECT_EQ(folders(CompanionLogSource::claude, "/h"),
              (std::vector<fs::path>{"/h/.claude/projects", "/h/.config/claude/projects"}));
    EXPECT_EQ(companionLogSourceFromRawValue("codex"), CompanionLogSource::codex);
    EXPECT_EQ(companionLogSourceFromRawValue("Codex"), std::nullopt);
}

}  // namespace
}  // namespace tallio
