#pragma once

// The schema of the history database and the named migrations that build it.

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace tallio {

// One named step of the schema. Its name is recorded once the step has been applied.
struct HistoryMigration final {
    std::string name;
    std::function<void(SQLite::Database&)> change;
};

// The bookkeeping table: one row per applied migration name, in the order of applying.
inline constexpr const char* kAppliedMigrationTable = "appliedMigration";

// The history file's own record, beside the migrations' bookkeeping: one row whose `id` is the
// file's identity, a random text that tells it apart from every other history file (the
// import positions kept in the settings name the identity of the file they were read into),
// and whose `carryOverPending` is 1 while what a damaged file this one replaced still yields
// remains to be carried over into it.
inline constexpr const char* kHistoryFileTable = "historyFile";

struct HistoryFileRecord final {
    std::string identity;
    // The file held its event table but no identity (it is from before identities) and has
    // been given one at this opening.
    bool identityAdopted = false;
    bool carryOverPending = false;
};

// Settles the file's record at an opening, before the migrations run. A file without its
// event table (new, emptied, or one whose migrations never got that far, so no event was ever
// stored in it) gets a new identity, committed before the migrations create that table: after
// whichever commit a process ends, a file with an event table has an identity, unless it is
// from before identities; such a file gets one here. `replacesDamagedFile` marks a file
// without its event table as the replacement of a damaged one whose carry-over is pending (a
// mark already there stays when the identity is written again).
HistoryFileRecord settleHistoryFileRecord(SQLite::Database& database, bool eventTableMissing, bool replacesDamagedFile);
// Records, inside the caller's transaction, that the carry-over is done.
void clearCarryOverPending(SQLite::Database& database);

// Beside the file's record: the identifiers of the daily rows a carry-over kept as the damaged
// file had them, because their days' events could not all be read. A day's row rebuilt from
// its stored events is never lower than such a row (see HistoryStoreConnection::rebuildDay).
inline constexpr const char* kCarriedDailyRowTable = "carriedDailyRow";

// Records, inside the caller's transaction, that the carry-over kept the daily row `id`
// (making the table when it is missing).
void recordCarriedDailyRow(SQLite::Database& database, const std::string& id);
// The identifiers recorded so far; none in a file that never had a carry-over keep a row.
std::set<std::string> carriedDailyRows(SQLite::Database& database);

// The nine migrations of the history database, in the order they are applied.
std::vector<HistoryMigration> historyMigrations();

// Applies every migration of `migrations` whose name is not recorded yet, in order, each in
// a transaction of its own that also records its name. A failing migration rolls back with
// its name and is thrown as HistoryStoreError naming it; the ones before it stay applied.
void applyHistoryMigrations(SQLite::Database& database, const std::vector<HistoryMigration>& migrations);

// The secondary indexes of the imported event table (its primary key is not one of them):
// creates those that are missing, exactly as the migrations define them, or drops them all.
void createMissingImportedUsageEventIndexes(SQLite::Database& database);
void dropImportedUsageEventIndexes(SQLite::Database& database);

}  // namespace tallio
