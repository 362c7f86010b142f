/*
 * Builds and evolves the SQLite history database through named migrations. Each migration is a
 * lambda in historyMigrations that makes CREATE TABLE, ALTER TABLE and CREATE INDEX text from
 * column lists through the createTable, addColumns and createIndex helpers. applyHistoryMigrations
 * reads the names stored in the bookkeeping table and runs each missing migration in its own
 * immediate transaction, together with the insert of its name, turning SQLite failures into
 * HistoryStoreError. Separately, settleHistoryFileRecord keeps the one-row file record, and the
 * carried-row table lists the daily rows a carry-over kept. The event table's secondary indexes
 * are listed once, so they can be dropped and made again with the names and columns the migrations
 * gave them.
 */
#include "history/HistorySchema.h"

#include "history/HistoryStoreError.h"
#include "history/HistoryValues.h"
#include "model/UUID.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

namespace tallio {
namespace {

// One column for createTable or addColumns: `notNull` adds NOT NULL and `ownIndex` asks for a
// single-column index, and only createTable reads either flag.
struct ColumnDefinition {
    std::string_view name;
    std::string_view type;
    bool notNull = false;
    bool ownIndex = false;
};

// Double quotes make SQLite read the text as a name, so "dailyUsage" stays an identifier even
// where it could clash with a keyword; every name passed here is a fixed identifier without quote
// characters.
std::string quoted(std::string_view identifier) {
    std::string text = "\"";
    text += identifier;
    text += '"';
    return text;
}

void createIndex(SQLite::Database& db, std::string_view table, std::string_view name,
                 const std::vector<std::string_view>& columns, bool ifNotExists = false) {
    // Without IF NOT EXISTS the statement throws when an index of that name is already there; the
    // flag lets reruns pass. For example, {"providerRawValue", "day"} with the flag gives: CREATE
    // INDEX IF NOT EXISTS "importedUsageEvent_provider_day" ON
    // "importedUsageEvent"("providerRawValue", "day").
    std::string sql = ifNotExists ? "CREATE INDEX IF NOT EXISTS " : "CREATE INDEX ";
    sql += quoted(name) + " ON " + quoted(table) + "(";
    // Puts a comma between columns only, never before the first one.
    bool first = true;
    for (std::string_view column : columns) {
        if (!first) sql += ", ";
        sql += quoted(column);
        first = false;
    }
    sql += ")";
    db.exec(sql);
}

// Creates a table whose first column is the TEXT primary key `id`, followed by `columns`,
// then the own index of every column that asks for one ("<table>_on_<column>").
void createTable(SQLite::Database& db, std::string_view table, std::initializer_list<ColumnDefinition> columns) {
    std::string sql = "CREATE TABLE " + quoted(table) + " (\"id\" TEXT NOT NULL PRIMARY KEY";
    for (const ColumnDefinition& column : columns) {
        sql += ", " + quoted(column.name) + " " + std::string(column.type);
        if (column.notNull) sql += " NOT NULL";
    }
    sql += ")";
    db.exec(sql);
    // The indexes are made after the table statement has run, since CREATE INDEX needs the table;
    // for example, day on dailyUsage gets "dailyUsage_on_day".
    for (const ColumnDefinition& column : columns) {
        if (!column.ownIndex) continue;
        createIndex(db, table, std::string(table) + "_on_" + std::string(column.name), {column.name});
    }
}

void addColumns(SQLite::Database& db, std::string_view table, std::initializer_list<ColumnDefinition> columns) {
    for (const ColumnDefinition& column : columns) {
        // SQLite adds one column per ALTER TABLE, so each column gets its own statement. Rows that
        // already exist hold NULL in the new column, so code reading it must accept null.
        db.exec("ALTER TABLE " + quoted(table) + " ADD COLUMN " + quoted(column.name) + " " + std::string(column.type));
    }
}

// Fills dailyUsage.modelTokens of the daily rows that were rebuilt from imported events
// before the column existed.
void backfillModelTokens(SQLite::Database& db) {
    // Adds up the four token counts for each provider, day and model; events whose model is NULL
    // are left out of every group.
    const std::string query = std::string(
                                  "SELECT providerRawValue, day, model,\n"
                                  "       SUM(uncachedInputTokens + cacheReadTokens + cacheWriteTokens + "
                                  "outputTokens) AS tokens\nFROM ") +
                              "importedUsageEvent" + "\nWHERE model IS NOT NULL\nGROUP BY providerRawValue, day, model";
    SQLite::Statement select(db, query);
    // Outer key is the daily row identifier, inner key the model; std::map hands modelTokensText
    // the models in name order.
    std::unordered_map<std::string, std::map<std::string, int64_t>> groups;
    while (select.executeStep()) {
        const std::string provider = select.getColumn("providerRawValue").getString();
        const std::string dayText = select.getColumn("day").getString();
        const auto day = parseHistoryDateText(dayText);
        // An unreadable day aborts the backfill, so the whole migration fails and its transaction
        // rolls back with it.
        if (!day) throw HistoryStoreError("Stored event day \"" + dayText + "\" is not a readable time");
        groups[dailyRowIdentifier(provider, *day)][select.getColumn("model").getString()] =
            select.getColumn("tokens").getInt64();
    }

    // Only rows whose origin is "localImport" change. A group with no such row (no daily row at
    // all, or one of another origin) updates nothing and raises no error.
    SQLite::Statement update(
        db, std::string("UPDATE ") + "dailyUsage" + " SET modelTokens = ? WHERE id = ? AND dataOriginRawValue = ?");
    for (const auto& [id, models] : groups) {
        const std::optional<std::string> text = models.empty() ? std::nullopt : modelTokensText(models);
        if (text) {
            update.bind(1, *text);
        } else {
            update.bind(1);
        }
        update.bind(2, id);
        update.bind(3, "localImport");
        update.exec();
        // Resets the statement so it can run again with the next row's bindings.
        update.reset();
    }
}

// A named index and its columns, in the order createIndex puts them into the index.
struct IndexDefinition {
    std::string_view name;
    std::vector<std::string_view> columns;
};

// The event table's own column indexes ("<table>_on_<column>", made with the table) and the
// provider-day index added after them.
const std::vector<IndexDefinition>& importedUsageEventIndexes() {
    // Built once, on the first call. The first three names follow createTable's
    // "<table>_on_<column>" pattern, so dropping and making them again gives back the same indexes
    // the migrations made.
    static const std::vector<IndexDefinition> indexes = {
        {"importedUsageEvent_on_providerRawValue", {"providerRawValue"}},
        {"importedUsageEvent_on_occurredAt", {"occurredAt"}},
        {"importedUsageEvent_on_day", {"day"}},
        {"importedUsageEvent_provider_day", {"providerRawValue", "day"}},
    };
    return indexes;
}

}  // namespace

// IF NOT EXISTS skips the indexes already there, so this works on a file holding all, some or none
// of them.
void createMissingImportedUsageEventIndexes(SQLite::Database& database) {
    for (const IndexDefinition& index : importedUsageEventIndexes()) {
        createIndex(database, "importedUsageEvent", index.name, index.columns, /*ifNotExists=*/true);
    }
}

void dropImportedUsageEventIndexes(SQLite::Database& database) {
    for (const IndexDefinition& index : importedUsageEventIndexes()) {
        // IF EXISTS lets the drop pass for indexes that are already gone.
        database.exec("DROP INDEX IF EXISTS " + quoted(index.name));
    }
}

namespace {

// Gives nothing when the table is missing or holds no row. Otherwise it reads the first row, which
// is the only one that settleHistoryFileRecord leaves.
std::optional<HistoryFileRecord> storedHistoryFileRecord(SQLite::Database& database) {
    if (!database.tableExists(kHistoryFileTable)) return std::nullopt;
    SQLite::Statement select(database,
                             std::string("SELECT id, carryOverPending FROM ") + quoted(kHistoryFileTable) + " LIMIT 1");
    if (!select.executeStep()) return std::nullopt;
    HistoryFileRecord record;
    record.identity = select.getColumn(0).getString();
    // clearCarryOverPending stores NULL rather than 0, so NULL reads as not pending; any nonzero
    // value counts as pending.
    record.carryOverPending = !select.getColumn(1).isNull() && select.getColumn(1).getInt() != 0;
    return record;
}

}  // namespace

HistoryFileRecord settleHistoryFileRecord(SQLite::Database& database, bool eventTableMissing,
                                          bool replacesDamagedFile) {
    try {
        const std::optional<HistoryFileRecord> stored = storedHistoryFileRecord(database);
        // A stored record stands as long as the event table exists. Every other case writes a new
        // identity.
        if (stored && !eventTableMissing) return *stored;
        HistoryFileRecord record;
        record.identity = UUID::random().lowercaseString();
        // True only when the event table exists but no record was stored, because a stored record
        // with the table returned above.
        record.identityAdopted = !eventTableMissing;
        // The mark is set only on a file without its event table: when the caller says it replaces
        // a damaged file, or kept from a stored mark. Example: stored mark true, table missing,
        // replacesDamagedFile false gives a new identity with the mark still true.
        record.carryOverPending = eventTableMissing && (replacesDamagedFile || (stored && stored->carryOverPending));
        // IMMEDIATE takes the write lock at the start. If anything throws before commit, the
        // transaction's destructor rolls back, so the table is never left half written.
        SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
        database.exec(std::string("CREATE TABLE IF NOT EXISTS ") + quoted(kHistoryFileTable) +
                      " (\"id\" TEXT NOT NULL PRIMARY KEY, \"carryOverPending\" BOOLEAN)");
        // Emptying the table first keeps it at one row, whatever earlier opens left there.
        database.exec(std::string("DELETE FROM ") + quoted(kHistoryFileTable));
        SQLite::Statement insert(database, std::string("INSERT INTO ") + quoted(kHistoryFileTable) +
                                               " (id, carryOverPending) VALUES (?, ?)");
        insert.bind(1, record.identity);
        // Parameter 2 stays unbound when nothing is pending, and SQLite reads an unbound parameter
        // as NULL.
        if (record.carryOverPending) insert.bind(2, 1);
        insert.exec();
        transaction.commit();
        return record;
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot settle the history file's identity: ") + error.what(),
                                error.getExtendedErrorCode());
    }
}

void clearCarryOverPending(SQLite::Database& database) {
    // NULL, which storedHistoryFileRecord reads as not pending. The statement changes every row,
    // and the table holds one.
    database.exec(std::string("UPDATE ") + quoted(kHistoryFileTable) + " SET carryOverPending = NULL");
}

void recordCarriedDailyRow(SQLite::Database& database, const std::string& id) {
    // The table is made only when a carry-over first keeps a row, so most files never have it.
    database.exec(std::string("CREATE TABLE IF NOT EXISTS ") + quoted(kCarriedDailyRowTable) +
                  " (\"id\" TEXT NOT NULL PRIMARY KEY)");
    SQLite::Statement insert(
        database, std::string("INSERT OR IGNORE INTO ") + quoted(kCarriedDailyRowTable) + " (id) VALUES (?)");
    insert.bind(1, id);
    insert.exec();
}

std::set<std::string> carriedDailyRows(SQLite::Database& database) {
    std::set<std::string> ids;
    // A missing table gives an empty set and is not created by this read.
    if (!database.tableExists(kCarriedDailyRowTable)) return ids;
    SQLite::Statement select(database, std::string("SELECT id FROM ") + quoted(kCarriedDailyRowTable));
    while (select.executeStep()) ids.insert(select.getColumn(0).getString());
    return ids;
}

std::vector<HistoryMigration> historyMigrations() {
    // The order matters: later steps alter tables made by earlier ones, and addModelUsage's
    // backfill reads importedUsageEvent. The names are the bookkeeping keys, so a renamed step
    // would run again on files that already applied it.
    return {
        {"createUsageHistory",
         [](SQLite::Database& db) {
             createTable(db, "usageHistory",
                         {{"providerRawValue", "TEXT", true, true},
                          {"recordedAt", "DATETIME", true, true},
                          {"totalTokens", "INTEGER", true},
                          {"inputTokens", "INTEGER", true},
                          {"cachedInputTokens", "INTEGER", true},
                          {"outputTokens", "INTEGER", true},
                          {"requestCount", "INTEGER"},
                          {"burnRatePerHour", "INTEGER", true}});
         }},
        {"createDailyUsage",
         [](SQLite::Database& db) {
             createTable(db, "dailyUsage",
                         {{"providerRawValue", "TEXT", true, true},
                          {"day", "DATETIME", true, true},
                          {"inputTokens", "INTEGER", true},
                          {"cachedInputTokens", "INTEGER", true},
                          {"outputTokens", "INTEGER", true},
                          {"requestCount", "INTEGER"},
                          {"costUSD", "DOUBLE"},
                          {"costSourceRawValue", "TEXT"},
                          {"topModel", "TEXT"}});
         }},
        {"addQuotaHistoryFields",
         [](SQLite::Database& db) {
             addColumns(db, "usageHistory",
                        {{"primaryQuotaID", "TEXT"},
                         {"primaryQuotaTitle", "TEXT"},
                         {"primaryQuotaUsedFraction", "DOUBLE"},
                         {"primaryQuotaResetDate", "DATETIME"}});
         }},
        {"addImportedUsageMetadata",
         [](SQLite::Database& db) {
             addColumns(db, "dailyUsage", {{"unpricedTokens", "INTEGER"}, {"dataOriginRawValue", "TEXT"}});
             createTable(db, "importedUsageEvent",
                         {{"providerRawValue", "TEXT", true, true},
                          {"occurredAt", "DATETIME", true, true},
                          {"day", "DATETIME", true, true},
                          {"sessionID", "TEXT"},
                          {"sourceFileName", "TEXT", true},
                          {"model", "TEXT"},
                          {"uncachedInputTokens", "INTEGER", true},
                          {"cacheReadTokens", "INTEGER", true},
                          {"cacheWriteTokens", "INTEGER", true},
                          {"outputTokens", "INTEGER", true},
                          {"requestCount", "INTEGER", true},
                          {"estimatedCostUSD", "DOUBLE"}});
         }},
        {"indexImportedUsageProviderDay",
         [](SQLite::Database& db) {
             // IF NOT EXISTS lets this step pass when the index is already in place.
             createIndex(db, "importedUsageEvent", "importedUsageEvent_provider_day", {"providerRawValue", "day"},
                         /*ifNotExists=*/true);
         }},
        {"createQuotaHistory",
         [](SQLite::Database& db) {
             createTable(db, "quotaHistory",
                         {{"providerRawValue", "TEXT", true},
                          {"quotaID", "TEXT", true},
                          {"quotaTitle", "TEXT", true},
                          {"recordedAt", "DATETIME", true, true},
                          {"usedFraction", "DOUBLE", true},
                          {"usedTokens", "INTEGER"},
                          {"totalTokens", "INTEGER"},
                          {"resetDate", "DATETIME"}});
             // One three-column index here, rather than an index per column.
             createIndex(db, "quotaHistory", "quotaHistory_provider_quota_recordedAt",
                         {"providerRawValue", "quotaID", "recordedAt"});
         }},
        {"createFocusSessions",
         [](SQLite::Database& db) {
             createTable(db, "focusSession",
                         {{"startedAt", "DATETIME", true, true},
                          {"endedAt", "DATETIME", true},
                          {"focusedSeconds", "DOUBLE", true},
                          {"modeRawValue", "TEXT", true},
                          {"focusBlocks", "INTEGER", true},
                          {"reachedPlan", "BOOLEAN", true},
                          {"providerRawValue", "TEXT"},
                          {"tokensUsed", "INTEGER"}});
         }},
        {"addFocusSessionQuotaAndCost",
         [](SQLite::Database& db) {
             addColumns(db, "focusSession",
                        {{"quotaConsumed", "DOUBLE"}, {"quotaTitle", "TEXT"}, {"costUSD", "DOUBLE"}});
         }},
        {"addModelUsage",
         [](SQLite::Database& db) {
             addColumns(db, "dailyUsage", {{"modelTokens", "TEXT"}, {"isBackfill", "BOOLEAN"}});
             createTable(db, "modelUsageDay",
                         {{"providerRawValue", "TEXT", true},
                          {"day", "DATETIME", true, true},
                          {"model", "TEXT", true},
                          {"quotaPercent", "DOUBLE"},
                          {"tokens", "INTEGER"},
                          {"costUSD", "DOUBLE"},
                          {"sourceRawValue", "TEXT", true}});
             // The backfill runs in the same transaction as the new columns, so the step's name is
             // recorded only together with the filled rows.
             backfillModelTokens(db);
         }},
    };
}

void applyHistoryMigrations(SQLite::Database& database, const std::vector<HistoryMigration>& migrations) {
    std::set<std::string> applied;
    try {
        // The first opening makes the bookkeeping table. A failure here becomes HistoryStoreError
        // without a migration name.
        database.exec(std::string("CREATE TABLE IF NOT EXISTS ") + quoted(kAppliedMigrationTable) +
                      " (\"name\" TEXT NOT NULL PRIMARY KEY)");
        SQLite::Statement select(database, std::string("SELECT name FROM ") + quoted(kAppliedMigrationTable));
        while (select.executeStep()) applied.insert(select.getColumn(0).getString());
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot read the applied migrations: ") + error.what(),
                                error.getExtendedErrorCode());
    }

    for (const HistoryMigration& migration : migrations) {
        if (applied.contains(migration.name)) continue;
        try {
            // The migration and the insert of its name share this transaction. On any throw, the
            // destructor rolls both back, so the failed step runs again at the next opening.
            SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
            migration.change(database);
            SQLite::Statement record(
                database, std::string("INSERT INTO ") + quoted(kAppliedMigrationTable) + " (name) VALUES (?)");
            record.bind(1, migration.name);
            record.exec();
            transaction.commit();
        } catch (const SQLite::Exception& error) {
            throw HistoryStoreError("Migration \"" + migration.name + "\" failed: " + error.what(),
                                    error.getExtendedErrorCode(), migration.name);
        } catch (const HistoryStoreError& error) {
            throw HistoryStoreError("Migration \"" + migration.name + "\" failed: " + error.what(),
                                    error.sqliteResultCode(), migration.name);
        }
        // Once a name is in the set, a later entry with the same name is skipped instead of
        // failing the insert on its primary key.
        applied.insert(migration.name);
    }
}

}  // namespace tallio
