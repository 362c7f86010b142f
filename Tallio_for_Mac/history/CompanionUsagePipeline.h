#pragma once

#include "history/UsageLogImportCheckpoint.h"
#include "history/UsageLogImportResult.h"
#include "model/DailyUsageSummary.h"
#include "model/Date.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace tallio {

class UsageHistoryStore;
class UsageLogImportService;

// The single owner of this machine's local usage history: the history store over the
// database file, the log importer working on that store, and the per-file import
// positions. Through it the companion imports the agent session logs, reads back the
// daily summaries the panel shows, and stores the phone's daily values.
//
// Plain blocking code, not safe to use from two threads at once: the companion drives it
// from one worker thread, which also keeps every SQL statement off the GUI thread.
class CompanionUsagePipeline final {
public:
    // What an import returns: the run's counts and the reloaded summaries.
    struct ImportOutcome final {
        UsageLogImportResult result;
        std::vector<DailyUsageSummary> summaries;
    };

    // Opens (creating and migrating when needed) the history database at `databaseURL`, or
    // at defaultDatabaseLocation() when none is given. Throws when the folder cannot be
    // found or made, or the store cannot be opened; then no pipeline exists. When the
    // history file had to be created anew, the import checkpoints are discarded (and saved
    // empty) so that the next import reads every log again.
    CompanionUsagePipeline(std::optional<std::filesystem::path> databaseURL,
                           UsageLogImportCheckpointStore checkpointStore);
    ~CompanionUsagePipeline();
    CompanionUsagePipeline(const CompanionUsagePipeline&) = delete;
    CompanionUsagePipeline& operator=(const CompanionUsagePipeline&) = delete;

    // "TallioCompanion/usage-history.sqlite" in the user's data folder
    // (QStandardPaths::GenericDataLocation, normally ~/.local/share); both folders are
    // created when missing. Throws std::filesystem::filesystem_error when the data folder
    // is unknown or a folder cannot be made.
    static std::filesystem::path defaultDatabaseLocation();

    // One import run over `roots` (the existing Claude log folders, then the Codex ones),
    // then loadDailyUsage(now). An import error is thrown before any reload; what the run
    // stored before failing stays stored.
    ImportOutcome importLogs(const std::vector<std::filesystem::path>& roots, Date now);

    // The daily summaries of today and the 364 calendar days before it (in the process's
    // time zone), in the store's order.
    std::vector<DailyUsageSummary> loadDailyUsage(Date now);

    // Stores the phone's daily summaries, each on the day it carries, in one write; nothing
    // is written when there are none.
    void mergePhoneDailySummaries(const std::vector<DailyUsageSummary>& summaries);

    UsageLogImportService& importer() { return *importer_; }
    UsageLogImportCheckpointStore& checkpointStore() { return checkpointStore_; }

private:
    std::unique_ptr<UsageHistoryStore> historyStore_;
    std::unique_ptr<UsageLogImportService> importer_;  // holds a reference to *historyStore_
    UsageLogImportCheckpointStore checkpointStore_;
};

}  // namespace tallio
