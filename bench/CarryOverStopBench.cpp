// How long Quit waits for a carry-over under way: a large history is damaged, the pipeline's
// check finds it and carries over what it still yields into a new file on a thread of its own,
// and some seconds into the carry-over the thread is asked to stop, as the application does
// when it quits (it sets the pipeline thread's stop request, then waits for the thread).
//
//   tallio-carry-over-stop --database FILE [--events N] [--stop-after SECONDS|never | --stop-at-row N]
//                          [--pending-at-start yes|no] [--then-import yes|no]
//
// FILE is the history to damage; when it is missing it is written first, N events (default
// 2,000,000) of one provider over 60 days, as a first import stores them. Each run works on a
// copy beside it (FILE.run, removed after), one of whose primary-key index pages is garbled,
// so that every event is still readable and the carry-over reads them all. Prints one JSON
// object: the events, how long the carry-over had run when the stop was asked, and the
// seconds from the stop request until the thread had ended and closed the pipeline; with
// `never`, the seconds the whole carry-over (and the check's reload) took instead.
//
// With `--pending-at-start yes` the damaged copy is set aside before the start, as a process
// leaves it that ended before its carry-over did: this thread opens the pipeline, as the GUI
// thread does at start, and the report says how long that took (`openSeconds`); the first
// operation, loading the days, then runs on the thread with the pipeline's stop request, as
// the application's pipeline thread runs it.
//
// With `--stop-at-row N` the stop request says stop from its N-th question on instead, and the
// seconds are counted from that answer: the carry-over asks once per row it reads, so a count
// near the events' lets Quit come late in it, after the rows of its one group of batches were
// stored without their indexes. With `--then-import yes` the thread then runs an import, as a
// scan handed to the pipeline's thread behind the check runs (on Quit too: the thread ends only
// once the work handed over has), over one small session log in FILE.run-logs; the report
// says how it ended (`importOutcome`). That import makes the history durable, where the
// indexes the stopped carry-over left out are built.

#include "history/CompanionUsagePipeline.h"
#include "history/ProcessMemory.h"
#include "history/UsageHistoryStore.h"
#include "history/UsageLogImportService.h"
#include "platform/UserDefaults.h"

#include "BenchOptions.h"
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    fs::path database;
    int64_t events = 2'000'000;
    std::optional<double> stopAfter = 2.0;  // none: never
    std::optional<int64_t> stopAtRow;       // instead of stopAfter
    bool pendingAtStart = false;
    bool thenImport = false;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    tallio::bench::forEachOption(argc, argv, [&options](const std::string& flag, const std::string& value) {
        if (flag == "--database") {
            options.database = value;
        } else if (flag == "--events") {
            const std::optional<int64_t> events = tallio::bench::wholeNumber<int64_t>(value);
            if (!events || *events < 1) throw std::invalid_argument("--events needs a count of 1 or more");
            options.events = *events;
        } else if (flag == "--stop-after") {
            options.stopAfter = value == "never" ? std::nullopt : std::optional<double>(std::stod(value));
        } else if (flag == "--stop-at-row") {
            const std::optional<int64_t> row = tallio::bench::wholeNumber<int64_t>(value);
            if (!row || *row < 1) throw std::invalid_argument("--stop-at-row needs a count of 1 or more");
            options.stopAtRow = *row;
        } else if (flag == "--pending-at-start" && (value == "yes" || value == "no")) {
            options.pendingAtStart = value == "yes";
        } else if (flag == "--then-import" && (value == "yes" || value == "no")) {
            options.thenImport = value == "yes";
        } else {
            throw std::invalid_argument("unknown flag " + flag);
        }
    });
    if (options.database.empty()) throw std::invalid_argument("--database is required");
    return options;
}

// `count` events spread evenly over 60 days from 2026-01-01 UTC, in groups of batches of 500
// as a first import stores them.
void writeHistory(const fs::path& database, int64_t count) {
    tallio::UsageHistoryStore store(database);
    const double start = 1767225600;  // 2026-01-01 UTC
    const double step = 60 * 86400.0 / static_cast<double>(count);
    std::vector<tallio::ImportedUsageEvent> batch;
    store.beginBatchGroup();
    for (int64_t n = 0; n < count; ++n) {
        tallio::ImportedUsageEvent& e = batch.emplace_back();
        e.id = tallio::usageEventIdentifier("event " + std::to_string(n));
        e.provider = tallio::UsageProviderKind::anthropic;
        e.occurredAt = tallio::Date::fromUnixSeconds(start + static_cast<double>(n) * step);
        e.sessionID = "session-" + std::to_string(n / 400);
        e.sourceFileName = "project/session-" + std::to_string(n / 400) + ".jsonl";
        e.model = "claude-sonnet-4-5";
        e.uncachedInputTokens = 100 + n % 900;
        e.cacheReadTokens = 20000 + n % 7000;
        e.outputTokens = 300 + n % 200;
        e.estimatedCostUSD = 0.01;
        if (batch.size() == 500) {
            store.recordImportedEvents(batch);
            batch.clear();
        }
        if (n % 200'000 == 199'999) {
            store.commitBatchGroup();
            store.beginBatchGroup();
        }
    }
    store.recordImportedEvents(batch);
    store.commitBatchGroup();
    store.makeDurable();
}

// Overwrites the middle leaf page of the events' primary-key index with random bytes.
void garbleIndexPage(const fs::path& database) {
    int64_t pageSize = 0;
    std::vector<int64_t> pages;
    {
        SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
        pageSize = db.execAndGet("PRAGMA page_size").getInt64();
        SQLite::Statement select(db,
                                 "SELECT pageno FROM dbstat WHERE name = 'sqlite_autoindex_importedUsageEvent_1' "
                                 "AND pagetype = 'leaf' ORDER BY pageno");
        while (select.executeStep()) pages.push_back(select.getColumn(0).getInt64());
    }
    if (pages.empty()) throw std::runtime_error("the history has no index page to damage");
    std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((pages[pages.size() / 2] - 1) * pageSize);
    std::mt19937 random(7);
    for (int64_t i = 0; i < pageSize; ++i) file.put(static_cast<char>(random()));
}

// A session log of 1,000 Claude Code usage records, for the import that follows the check.
void writeSessionLog(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (int n = 0; n < 1000; ++n) {
        out << R"({"type":"assistant","timestamp":"2026-02-01T10:00:00.000Z","uuid":"bench-)" << n
            << R"(","sessionId":"bench","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":)" << 100 + n
            << R"(,"output_tokens":20}}})"
            << "\n";
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    tallio::configureProcessMemory();
    try {
        const Options options = parseOptions(argc, argv);
        nlohmann::ordered_json report;
        if (!fs::exists(options.database)) {
            const Clock::time_point started = Clock::now();
            writeHistory(options.database, options.events);
            report["writtenInSeconds"] = secondsSince(started);
        }
        const fs::path run = options.database.string() + ".run";
        const fs::path logs = run.string() + "-logs";
        const auto removeRun = [&] {
            for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock", ".damaged", ".damaged-wal",
                                       ".damaged-carried", ".damaged-carried-wal", ".damaged-with-header"}) {
                fs::remove(run.string() + suffix);
            }
            fs::remove_all(logs);
        };
        removeRun();
        fs::copy_file(options.database, run);
        {
            SQLite::Database db(run.string(), SQLite::OPEN_READONLY);
            report["events"] = db.execAndGet("SELECT count(*) FROM importedUsageEvent").getInt64();
        }
        report["historyBytes"] = fs::file_size(run);
        garbleIndexPage(run);
        if (options.thenImport) writeSessionLog(logs / "project" / "session.jsonl");

        std::atomic<bool> stopping{false};
        std::atomic<int64_t> questions{0};
        std::atomic<Clock::rep> stopAnswered{0};  // with --stop-at-row: when it first said stop
        std::atomic<bool> carriedOver{false};
        std::string outcome;
        std::string importOutcome;
        double importSeconds = 0;
        const auto stopRequest = [&] {
            if (options.stopAtRow && !stopping.load(std::memory_order_relaxed) && ++questions >= *options.stopAtRow) {
                stopAnswered = Clock::now().time_since_epoch().count();
                stopping = true;
            }
            return stopping.load(std::memory_order_relaxed);
        };
        tallio::InMemoryUserDefaults defaults;
        const auto openPipeline = [&] {
            return std::make_unique<tallio::CompanionUsagePipeline>(
                run, tallio::UsageLogImportCheckpointStore(defaults, "usageLogImport.checkpoints"));
        };
        std::unique_ptr<tallio::CompanionUsagePipeline> opened;
        if (options.pendingAtStart) {
            tallio::UsageHistoryStore::setAsideDamagedFile(run);
            const Clock::time_point opening = Clock::now();
            opened = openPipeline();
            report["openSeconds"] = secondsSince(opening);
            opened->setStopRequest(stopRequest);
        }
        const Clock::time_point started = Clock::now();
        std::thread worker([&] {
            try {
                if (opened) {
                    opened->loadDailyUsage(tallio::Date::now());
                    outcome = "loaded";
                } else {
                    opened = openPipeline();
                    const auto checked = opened->checkHistory({}, tallio::Date::now(), stopRequest);
                    outcome = checked ? "carried over" : "found whole";
                }
                carriedOver = true;
            } catch (const std::exception& error) {
                outcome = error.what();
            }
            if (options.thenImport && opened) {
                const Clock::time_point importing = Clock::now();
                try {
                    const auto imported = opened->importLogs({logs}, tallio::Date::now(), stopRequest);
                    importOutcome = tallio::UsageLogImportService::summaryText(imported.result);
                } catch (const std::exception& error) {
                    importOutcome = error.what();
                }
                importSeconds = secondsSince(importing);
            }
            opened.reset();
        });
        // The carry-over begins once the damaged file is set aside.
        while (!fs::exists(run.string() + ".damaged") && !carriedOver) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double began = secondsSince(started);
        report["carryOverBeganAfterSeconds"] = began;
        const auto reportStop = [&](Clock::time_point asked) {
            report["stopAskedAfterSecondsOfCarryOver"] = std::chrono::duration<double>(asked - started).count() - began;
            report["stopToEndSeconds"] = secondsSince(asked);
        };
        if (options.stopAtRow) {
            worker.join();
            if (stopping) {
                reportStop(Clock::time_point(Clock::duration(stopAnswered.load())));
            } else {
                report["carryOverSeconds"] = secondsSince(started) - began;
            }
            report["stopQuestions"] = questions.load();
        } else if (options.stopAfter) {
            std::this_thread::sleep_for(std::chrono::duration<double>(*options.stopAfter));
            const Clock::time_point asked = Clock::now();
            stopping = true;
            worker.join();
            reportStop(asked);
        } else {
            worker.join();
            report["carryOverSeconds"] = secondsSince(started) - began - importSeconds;
        }
        report["outcome"] = outcome;
        if (options.thenImport) {
            report["importOutcome"] = importOutcome;
            report["importSeconds"] = importSeconds;
        }
        {
            SQLite::Database db(run.string(), SQLite::OPEN_READONLY);
            report["eventsCarried"] = db.execAndGet("SELECT count(*) FROM importedUsageEvent").getInt64();
        }
        removeRun();
        std::cout << report.dump(2) << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tallio-carry-over-stop: " << error.what() << "\n";
        return 1;
    }
}
