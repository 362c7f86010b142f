#pragma once

#include "history/HistoryRecords.h"
#include "history/HistoryStoreError.h"
#include "history/ImportedUsageEvent.h"
#include "model/DailyUsageSummary.h"
#include "model/Date.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallio {

struct HistoryStoreConnection;

// The history database: daily rows per provider and day, and the usage events imported
// from the agent session logs. Blocking and single-threaded: the pipeline calls it from
// its one worker thread, never from the GUI thread. Every operation is one transaction;
// a failure is thrown as HistoryStoreError after that transaction has rolled back.
class UsageHistoryStore final {
public:
    // When an opening carries over what a damaged file its file replaced still yields.
    enum class PendingCarryOver {
        carryOver,  // before the constructor returns
        // later, at finishCarryOver(): the opening stays short, and the carry-over runs where
        // a stop request reaches it
        leave,
    };

    // What an opening carried over from the damaged file its file replaced.
    struct CarryOver final {
        int64_t days = 0;       // provider-days that received events or a daily row
        int64_t events = 0;     // events stored
        int64_t dailyRows = 0;  // daily rows taken as they were: their events could not all be read
        // Why it stopped before its end (a stop request, a failure to read the copy or to
        // write); what it stored stays, the file keeps its mark and the next opening tries
        // again. None once the carry-over is done.
        std::optional<std::string> failure;
    };

    // Opens (creating when missing) the database file, whose folder must exist, and
    // applies the migrations. Throws HistoryStoreError when either fails, and when another
    // store (in this process or another) holds the same file: the store takes an exclusive
    // lock on "<file>.lock" beside it for as long as it is open.
    //
    // `replacesDamagedFile`: a file made by this opening takes the place of the damaged one
    // set aside as "<file>.damaged" (setAsideDamagedFile); so does any file made while such a
    // copy lies beside it. What that one still yields is carried over into it before the
    // opening ends, or with PendingCarryOver::leave at finishCarryOver(): its readable events,
    // stored as an import stores them (events the logs still hold are the same events, which
    // the import then finds stored), and its daily rows of local imports for the days whose
    // events could not all be read (a day's row is never lowered afterwards by a rebuild from
    // its stored events). What is damaged is passed over; a carry-over that cannot read the
    // copy or write, or that a stop request ends (see finishCarryOver), fails no opening but is
    // tried again at the next one (the file keeps the mark until it is done). Once it is done
    // the copy becomes "<file>.damaged-carried".
    explicit UsageHistoryStore(const std::filesystem::path& databaseURL, bool replacesDamagedFile = false,
                               PendingCarryOver pending = PendingCarryOver::carryOver);
    ~UsageHistoryStore();
    UsageHistoryStore(const UsageHistoryStore&) = delete;
    UsageHistoryStore& operator=(const UsageHistoryStore&) = delete;

    // Stores each summary as the row of its day in the current time zone, replacing
    // whatever row has its identifier. All or nothing.
    void saveDailySummaries(const std::vector<DailyUsageSummary>& summaries);

    // Stores the events not held yet and rebuilds, from all stored events, the daily row
    // of every provider-day the batch changed; a day whose row holds an official cost is
    // left as it is. An event whose time (or its day's start) lies outside what the database
    // can hold is dropped and counted in `unusableEvents`; it never fails the batch. An event already held whose token
    // total is larger than the stored one (a response logged again with grown usage) replaces the stored counts, cost
    // and model and has its day rebuilt; it is not counted as inserted.
    UsageLogImportDatabaseResult recordImportedEvents(const std::vector<ImportedUsageEvent>& events);

    // Groups the batches recorded from now until commitBatchGroup() into one transaction:
    // each batch still succeeds or fails as a whole (a failed one is taken back), but their
    // pages reach the write-ahead log once per group instead of once per batch.
    // commitBatchGroup() throws HistoryStoreError when the group cannot be committed, or was
    // rolled back after a failed batch (by the database on a full disk or an I/O error, or
    // because the batch could not be taken back); nothing of it is kept then.
    // The first group into an empty event table (a first import) stores its events without
    // the table's secondary indexes; makeDurable() builds them, or the next opening does
    // when the process ended before.
    void beginBatchGroup();
    void commitBatchGroup();
    // Drops every batch of the open group.
    void rollbackBatchGroup();

    // Moves a history file that SQLite found damaged, or not a database at all, out of the
    // way: to "<file>.damaged" beside it (replacing an older one), its write-ahead log and
    // rollback journal to "<file>.damaged-wal" and "<file>.damaged-journal", the names SQLite
    // looks for when that copy is opened; its shared-memory index goes. A new file at the old
    // name then starts without them. No store may hold the file open: its lock is taken
    // meanwhile. Returns the new location; throws HistoryStoreError when the file cannot be
    // moved (what was moved before stays moved).
    static std::filesystem::path setAsideDamagedFile(const std::filesystem::path& databaseURL);

    // Whether this opening had to build the event table, so that no event was stored before
    // (a new, empty or replaced file).
    bool createdAnew() const;

    // The file's identity: a random text given to every new history file with its tables, so
    // that what is kept elsewhere about the file's contents (the import positions) can name
    // the file it holds for. A file from before identities gets one at its first opening,
    // which identityAdopted() then tells.
    const std::string& identity() const;
    bool identityAdopted() const;

    // Whether the opening left a carry-over to finishCarryOver() that has not run yet.
    bool carryOverLeft() const { return carryOverLeft_.has_value(); }
    // Carries over what the opening left (see the constructor), once; nothing when it left
    // nothing. `stopRequested`, asked between rows, may end it early: what it stored stays, and
    // the next opening goes on. Must come before any other operation, so that an import finds
    // the carried events stored.
    void finishCarryOver(const std::function<bool()>& stopRequested);

    // What this opening carried over from a damaged file (see the constructor); none when
    // nothing was pending, or it is left to finishCarryOver() still.
    const std::optional<CarryOver>& carryOver() const { return carryOver_; }

    // SQLite's quick check of the whole file (every page, the structure of every table and
    // index, without comparing indexes with their tables): none when the file is whole, else
    // the first problem found and how many more. It reads and decodes the whole file, so it
    // takes time in step with the file's size (bench/NOTES.md has figures): run it where
    // nothing waits for it. Throws HistoryStoreError when the check cannot run
    // (meansDamagedFile() when the damage stops it).
    std::optional<std::string> quickCheck();

    // Builds the event indexes a first import left out (outside a group), makes every
    // committed change durable and empties the write-ahead log, which otherwise
    // lingers at up to 64 MiB. Commits are synced only at log checkpoints, so a power cut
    // may lose the last ones; call this before recording elsewhere that they happened.
    // Throws HistoryStoreError when it cannot complete.
    //
    // SQLite asks `stopRequested` while the indexes are built, which takes seconds for a large
    // history: a stop ends the build and leaves them out (a later call, or the next opening,
    // builds them), and every committed change is still made durable. Returns false then.
    bool makeDurable(const std::function<bool()>& stopRequested = {});

    // The daily rows from the start of `since`'s day (current time zone) on, in day order;
    // rows whose provider text is unknown are left out.
    std::vector<DailyUsageSummary> dailySummaries(Date since);

private:
    std::unique_ptr<HistoryStoreConnection> connection_;
    std::optional<CarryOver> carryOver_;
    std::optional<std::filesystem::path> carryOverLeft_;  // the damaged copy, while its carry-over is left
};

}  // namespace tallio
