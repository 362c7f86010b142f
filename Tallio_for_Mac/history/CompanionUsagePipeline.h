#pragma once

#include "history/UsageLogImportCheckpoint.h"
#include "history/UsageLogImportResult.h"
#include "model/DailyUsageSummary.h"
#include "model/Date.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

    // Receives an error-level line for the system log; called on the pipeline's thread.
    using ErrorLog = std::function<void(const std::string& message)>;

    // Opens (creating and migrating when needed) the history database at `databaseURL`, or
    // at defaultDatabaseLocation() when none is given. Throws when the folder cannot be
    // found or made, or the store cannot be opened; then no pipeline exists.
    //
    // Import positions count only for the history file they were saved with: the checkpoint
    // store holds the identity of that file (UsageHistoryStore::identity). Positions saved
    // with another identity, or with none while the file has one, are forgotten, so the next
    // import reads every log again into this file (finding stored whatever it holds already);
    // they are saved with this file's identity at the end of that import, in one write. A
    // file from before identities takes the positions saved without one as its own.
    //
    // The logs are the source of the history: a file that SQLite finds damaged or not a
    // database, on opening, in any operation or in checkHistory(), is set aside as
    // "<file>.damaged" (UsageHistoryStore::setAsideDamagedFile), said in a line to
    // `logError`, and replaced by a new one, into which what the damaged one still yields is
    // carried over (another line says how many days came across: the agents delete old session
    // logs, so those days would be gone otherwise) and which the import then fills from the
    // start of every log. The operation that met the damage runs once more on the new file (an
    // import reads every log into it); the phone's daily rows come back with its next sync.
    //
    // The constructor does no carry-over, which takes long for a large history: one still
    // pending (the damage was met on opening, or an earlier process ended before its carry-over
    // did) is done by the first operation, on the thread that runs the operations and with
    // their stop request, before the operation's own work.
    CompanionUsagePipeline(std::optional<std::filesystem::path> databaseURL,
                           UsageLogImportCheckpointStore checkpointStore, ErrorLog logError = {});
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
    // stored before failing stays stored. `stopRequested` may end the run early (stopped).
    ImportOutcome importLogs(const std::vector<std::filesystem::path>& roots, Date now,
                             const ImportStopRequested& stopRequested = {});

    // The daily summaries of today and the 364 calendar days before it (in the process's
    // time zone), in the store's order.
    std::vector<DailyUsageSummary> loadDailyUsage(Date now);

    // Stores the phone's daily summaries, each on the day it carries, in one write; nothing
    // is written when there are none.
    void mergePhoneDailySummaries(const std::vector<DailyUsageSummary>& summaries);

    // Asked between rows by the carry-over into a new history file (see the constructor) that
    // an operation given no stop request of its own does, loadDailyUsage and
    // mergePhoneDailySummaries among them: once it says stop, the carry-over ends where it is,
    // goes on at the next start, and the operation throws UsageLogImportError::stopped().
    void setStopRequest(ImportStopRequested stopRequested);

    // Checks the whole history file (UsageHistoryStore::quickCheck), to find damage that no
    // operation has met. Damage found is what any other damage is: the file is replaced
    // (see the constructor) and the logs under `roots` are imported into the new one; that
    // import's outcome is returned (summaries of `now`'s window). None when the file is whole.
    // `stopRequested` may end that import early, as it does importLogs.
    std::optional<ImportOutcome> checkHistory(const std::vector<std::filesystem::path>& roots, Date now,
                                              const ImportStopRequested& stopRequested = {});

private:
    // Opens the store and its importer at the database location, setting a damaged file
    // aside first (`replacesDamagedFile`: the file was set aside already); keeps the
    // checkpoints only when they were saved for this file. A pending carry-over is left to
    // finishCarryOver().
    void openStore(bool replacesDamagedFile = false);
    // Does the carry-over the store's opening left, if any, and says so in a line.
    // `stopRequested` may end it early (it goes on at the next start); then, or when a stop is
    // asked by its end, throws UsageLogImportError::stopped().
    void finishCarryOver(const ImportStopRequested& stopRequested);
    // What every operation does first: opens the store when it is closed and finishes the
    // carry-over, with the operation's stop request or else the pipeline's.
    void prepareStore(const ImportStopRequested& stopRequested);
    // Forgets the checkpoints unless they were saved for the open history file (or, for a
    // file from before identities, without an identity).
    void matchCheckpointsToHistory();
    // Runs `work`; when it meets a damaged history file, replaces the file and runs it again.
    void replacingDamagedHistory(const std::function<void()>& work, const ImportStopRequested& stopRequested = {});
    // Closes the store, sets its file aside and opens a new one. Once a stop is requested (the
    // carry-over may have ended early), throws UsageLogImportError::stopped().
    void replaceDamagedHistory(const std::string& cause, const ImportStopRequested& stopRequested);
    // The stop request of a carry-over: the operation's own, else the pipeline's.
    const ImportStopRequested& carryOverStop(const ImportStopRequested& given) const {
        return given ? given : stopRequested_;
    }
    void setAsideDamagedFile(const std::string& cause);
    // Says in a line what the carry-over brought from the damaged file.
    void reportCarryOver();
    // The first day of the window loadDailyUsage(now) reads.
    static Date windowStart(Date now);

    std::filesystem::path databaseURL_;
    ErrorLog logError_;
    // Both absent only after a damaged file could not be replaced; the next operation opens
    // them again.
    std::unique_ptr<UsageHistoryStore> historyStore_;
    std::unique_ptr<UsageLogImportService> importer_;  // holds a reference to *historyStore_
    UsageLogImportCheckpointStore checkpointStore_;
    ImportStopRequested stopRequested_;
};

}  // namespace tallio
