#include "history/HistorySchema.h"
#include "history/HistoryStoreError.h"
#include "history/HistoryValues.h"
#include "history/UsageHistoryStore.h"
#include "model/Date.h"

#include "HistoryTestSupport.h"
#include "support/TestSupport.h"
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallio {
namespace {

using test::TempDir;

struct ExpectedColumn {
    std::string name;
    std::string type;
    bool notNull;
};

// Columns are listed in declaration order, because expectSchemaIsComplete checks each column's cid
// against its position. The first column is expected to be the table's only primary-key column.
struct ExpectedTable {
    std::string name;
    std::vector<ExpectedColumn> columns;
};

// The six tables as they stand after the nine migrations.
const std::vector<ExpectedTable>& expectedTables() {
    // Built once, on the first call. Table order here does not matter, since the names are sorted
    // before they are compared, but column order within each table does.
    static const std::vector<ExpectedTable> tables{
        {"dailyUsage",
         {{"id", "TEXT", true},
          {"providerRawValue", "TEXT", true},
          {"day", "DATETIME", true},
          {"inputTokens", "INTEGER", true},
          {"cachedInputTokens", "INTEGER", true},
          {"outputTokens", "INTEGER", true},
          {"requestCount", "INTEGER", false},
          {"costUSD", "DOUBLE", false},
          {"costSourceRawValue", "TEXT", false},
          {"topModel", "TEXT", false},
          {"unpricedTokens", "INTEGER", false},
          {"dataOriginRawValue", "TEXT", false},
          {"modelTokens", "TEXT", false},
          {"isBackfill", "BOOLEAN", false}}},
        {"importedUsageEvent",
         {{"id", "TEXT", true},
          {"providerRawValue", "TEXT", true},
          {"occurredAt", "DATETIME", true},
          {"day", "DATETIME", true},
          {"sessionID", "TEXT", false},
          {"sourceFileName", "TEXT", true},
          {"model", "TEXT", false},
          {"uncachedInputTokens", "INTEGER", true},
          {"cacheReadTokens", "INTEGER", true},
          {"cacheWriteTokens", "INTEGER", true},
          {"outputTokens", "INTEGER", true},
          {"requestCount", "INTEGER", true},
          {"estimatedCostUSD", "DOUBLE", false}}},
        {"usageHistory",
         {{"id", "TEXT", true},
          {"providerRawValue", "TEXT", true},
          {"recordedAt", "DATETIME", true},
          {"totalTokens", "INTEGER", true},
          {"inputTokens", "INTEGER", true},
          {"cachedInputTokens", "INTEGER", true},
          {"outputTokens", "INTEGER", true},
          {"requestCount", "INTEGER", false},
          {"burnRatePerHour", "INTEGER", true},
          {"primaryQuotaID", "TEXT", false},
          {"primaryQuotaTitle", "TEXT", false},
          {"primaryQuotaUsedFraction", "DOUBLE", false},
          {"primaryQuotaResetDate", "DATETIME", false}}},
        {"quotaHistory",
         {{"id", "TEXT", true},
          {"providerRawValue", "TEXT", true},
          {"quotaID", "TEXT", true},
          {"quotaTitle", "TEXT", true},
          {"recordedAt", "DATETIME", true},
          {"usedFraction", "DOUBLE", true},
          {"usedTokens", "INTEGER", false},
          {"totalTokens", "INTEGER", false},
          {"resetDate", "DATETIME", false}}},
        {"focusSession",
         {{"id", "TEXT", true},
          {"startedAt", "DATETIME", true},
          {"endedAt", "DATETIME", true},
          {"focusedSeconds", "DOUBLE", true},
          {"modeRawValue", "TEXT", true},
          {"focusBlocks", "INTEGER", true},
          {"reachedPlan", "BOOLEAN", true},
          {"providerRawValue", "TEXT", false},
          {"tokensUsed", "INTEGER", false},
          {"quotaConsumed", "DOUBLE", false},
          {"quotaTitle", "TEXT", false},
          {"costUSD", "DOUBLE", false}}},
        {"modelUsageDay",
         {{"id", "TEXT", true},
          {"providerRawValue", "TEXT", true},
          {"day", "DATETIME", true},
          {"model", "TEXT", true},
          {"quotaPercent", "DOUBLE", false},
          {"tokens", "INTEGER", false},
          {"costUSD", "DOUBLE", false},
          {"sourceRawValue", "TEXT", true}}},
    };
    return tables;
}

// Index name → (table, columns), for every index that is not a primary key's own.
const std::map<std::string, std::pair<std::string, std::vector<std::string>>>& expectedIndexes() {
    // A std::map keyed by index name, so the comparison in expectSchemaIsComplete ignores order.
    // The column lists are ordered, so a composite index must have its key columns in exactly this
    // sequence.
    static const std::map<std::string, std::pair<std::string, std::vector<std::string>>> indexes{
        {"dailyUsage_on_providerRawValue", {"dailyUsage", {"providerRawValue"}}},
        {"dailyUsage_on_day", {"dailyUsage", {"day"}}},
        {"importedUsageEvent_on_providerRawValue", {"importedUsageEvent", {"providerRawValue"}}},
        {"importedUsageEvent_on_occurredAt", {"importedUsageEvent", {"occurredAt"}}},
        {"importedUsageEvent_on_day", {"importedUsageEvent", {"day"}}},
        {"importedUsageEvent_provider_day", {"importedUsageEvent", {"providerRawValue", "day"}}},
        {"usageHistory_on_providerRawValue", {"usageHistory", {"providerRawValue"}}},
        {"usageHistory_on_recordedAt", {"usageHistory", {"recordedAt"}}},
        {"quotaHistory_on_recordedAt", {"quotaHistory", {"recordedAt"}}},
        {"quotaHistory_provider_quota_recordedAt", {"quotaHistory", {"providerRawValue", "quotaID", "recordedAt"}}},
        {"focusSession_on_startedAt", {"focusSession", {"startedAt"}}},
        {"modelUsageDay_on_day", {"modelUsageDay", {"day"}}},
    };
    return indexes;
}

// The order in which the migrations are applied and recorded. appliedNames reads them by rowid, so
// this order must match insertion order, and the last entry is the one the failure test expects to
// be missing.
const std::vector<std::string> kMigrationNames{"createUsageHistory",
                                               "createDailyUsage",
                                               "addQuotaHistoryFields",
                                               "addImportedUsageMetadata",
                                               "indexImportedUsageProviderDay",
                                               "createQuotaHistory",
                                               "createFocusSessions",
                                               "addFocusSessionQuotaAndCost",
                                               "addModelUsage"};

// Walks every schema object and sorts it into tables or indexes, skipping bookkeeping tables and
// automatic primary-key indexes. It then compares table names, index definitions and each table's
// columns with the expected lists.
void expectSchemaIsComplete(SQLite::Database& db) {
    std::vector<std::string> tables;
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> indexes;
    // ORDER BY name yields the table names already sorted, matching the sorted expectedNames
    // below.
    SQLite::Statement master(db, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY name");
    while (master.executeStep()) {
        const std::string type = master.getColumn(0).getString();
        const std::string name = master.getColumn(1).getString();
        // Any object that is neither a table nor an index, such as a view or trigger, fails the
        // check.
        if (type == "table") {
            // The store's own bookkeeping: the applied migrations and the file's record.
            if (name != kAppliedMigrationTable && name != kHistoryFileTable) tables.push_back(name);
        } else if (type == "index") {
            // SQLite creates these automatically for a TEXT PRIMARY KEY, so they are not part of
            // the expected index list.
            if (name.starts_with("sqlite_autoindex_")) continue;  // the primary keys' own
            std::vector<std::string> columns;
            // Ordering by seqno gives the index's key columns in key order, which the composite
            // indexes depend on.
            SQLite::Statement info(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
            info.bind(1, name);
            while (info.executeStep()) columns.push_back(info.getColumn(0).getString());
            // Column 2 of sqlite_master is tbl_name, the table the index belongs to.
            indexes[name] = {master.getColumn(2).getString(), columns};
        } else {
            ADD_FAILURE() << "unexpected schema object " << type << " " << name;
        }
    }
    std::vector<std::string> expectedNames;
    for (const ExpectedTable& table : expectedTables()) expectedNames.push_back(table.name);
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(tables, expectedNames);
    EXPECT_EQ(indexes, expectedIndexes());

    for (const ExpectedTable& table : expectedTables()) {
        SQLite::Statement info(db, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
        info.bind(1, table.name);
        size_t index = 0;
        while (info.executeStep()) {
            // Stops this helper before indexing past the expected columns when a table has more
            // columns than listed.
            ASSERT_LT(index, table.columns.size()) << table.name;
            const ExpectedColumn& expected = table.columns[index];
            // The cid must equal the position, so a reordered or inserted column fails here even
            // if the names match.
            EXPECT_EQ(info.getColumn(0).getInt64(), static_cast<int64_t>(index));
            EXPECT_EQ(info.getColumn(1).getString(), expected.name) << table.name;
            EXPECT_EQ(info.getColumn(2).getString(), expected.type) << table.name << "." << expected.name;
            EXPECT_EQ(info.getColumn(3).getInt(), expected.notNull ? 1 : 0) << table.name << "." << expected.name;
            // No column is expected to have a DEFAULT clause.
            EXPECT_TRUE(info.getColumn(4).isNull()) << table.name << "." << expected.name;
            // Only the first column reports pk = 1; every other column must report 0.
            EXPECT_EQ(info.getColumn(5).getInt(), index == 0 ? 1 : 0) << table.name << "." << expected.name;
            ++index;
        }
        // Catches a table with fewer columns than expected, including a table that is missing
        // entirely and so returns no rows.
        EXPECT_EQ(index, table.columns.size()) << table.name;
        // No table may declare a foreign key.
        SQLite::Statement keys(db, "SELECT count(*) FROM pragma_foreign_key_list(?)");
        keys.bind(1, table.name);
        ASSERT_TRUE(keys.executeStep());
        EXPECT_EQ(keys.getColumn(0).getInt(), 0) << table.name;
    }
}

// Returns the migration names in the order they were recorded.
std::vector<std::string> appliedNames(SQLite::Database& db) {
    std::vector<std::string> names;
    SQLite::Statement select(db, std::string("SELECT name FROM ") + kAppliedMigrationTable + " ORDER BY rowid");
    while (select.executeStep()) names.push_back(select.getColumn(0).getString());
    return names;
}

bool hasColumn(SQLite::Database& db, const std::string& table, const std::string& column) {
    // count(*) always returns exactly one row, so the unchecked executeStep below is enough. The
    // count is 1 only when the table has a column with that name.
    SQLite::Statement info(db, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?");
    info.bind(1, table);
    info.bind(2, column);
    info.executeStep();
    return info.getColumn(0).getInt() == 1;
}

TEST(HistorySchemaTest, FreshFileGetsTheWholeSchemaOnceAndReopeningChangesNothing) {
    TempDir dir;
    const auto path = dir / "usage-history.sqlite";
    // Constructing the store and resetting it straight away closes the store before the direct
    // connection below opens the file.
    std::make_unique<UsageHistoryStore>(path).reset();
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        expectSchemaIsComplete(db);
        EXPECT_EQ(appliedNames(db), kMigrationNames);
        // A stored row means the second opening faces a table with data, so a migration re-run or
        // rewrite would show up in the bytes.
        db.exec(
            "INSERT INTO dailyUsage (id, providerRawValue, day, inputTokens, cachedInputTokens, outputTokens) "
            "VALUES ('openAI-0', 'openAI', '1970-01-01 00:00:00.000', 1, 0, 2)");
    }
    // The whole file is compared byte for byte, so any write by the second opening counts as a
    // change.
    const std::string before = test::readFile(path);
    std::make_unique<UsageHistoryStore>(path).reset();
    EXPECT_TRUE(test::readFile(path) == before) << "reopening changed the file";
    EXPECT_EQ(test::integrityCheck(path), "ok");
}

TEST(HistorySchemaTest, DayQueriesAreServedByTheirIndexes) {
    TempDir dir;
    SQLite::Database db(dir / "usage-history.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Applies the migrations without a store, so only the schema determines the query plans.
    applyHistoryMigrations(db, historyMigrations());
    const std::pair<const char*, const char*> plans[] = {
        {"SELECT model FROM importedUsageEvent WHERE providerRawValue = ? AND day = ?",
         "importedUsageEvent_provider_day"},
        {"SELECT id FROM dailyUsage WHERE day >= ? ORDER BY day", "dailyUsage_on_day"},
    };
    for (const auto& [query, index] : plans) {
        // EXPLAIN QUERY PLAN returns one row per plan step. Its detail text names the index when
        // one is used.
        SQLite::Statement explain(db, std::string("EXPLAIN QUERY PLAN ") + query);
        std::string plan;
        while (explain.executeStep()) plan += explain.getColumn("detail").getString() + "\n";
        EXPECT_NE(plan.find(index), std::string::npos) << query << ": " << plan;
    }
}

// A file as an older version left it: migrations 1 to 8 applied.
void migrateUpToModelUsage(SQLite::Database& db) {
    // Keeps only the first eight migrations, leaving out addModelUsage, so the file looks like one
    // written before that migration existed.
    std::vector<HistoryMigration> migrations = historyMigrations();
    migrations.resize(8);
    applyHistoryMigrations(db, migrations);
}

// Both occurredAt and day take the same text. sourceFileName and requestCount are fixed, and an
// absent model leaves parameter 5 unbound, which SQLite reads as NULL.
void insertEvent(SQLite::Database& db, const std::string& id, const std::string& provider, const std::string& day,
                 const std::optional<std::string>& model, int64_t uncached, int64_t cacheRead, int64_t cacheWrite,
                 int64_t output) {
    SQLite::Statement insert(db,
                             "INSERT INTO importedUsageEvent (id, providerRawValue, occurredAt, day, sourceFileName, "
                             "model, uncachedInputTokens, cacheReadTokens, cacheWriteTokens, outputTokens, "
                             "requestCount) VALUES (?, ?, ?, ?, 'a.jsonl', ?, ?, ?, ?, ?, 1)");
    insert.bind(1, id);
    insert.bind(2, provider);
    insert.bind(3, day);
    insert.bind(4, day);
    if (model) insert.bind(5, *model);
    insert.bind(6, uncached);
    insert.bind(7, cacheRead);
    insert.bind(8, cacheWrite);
    insert.bind(9, output);
    insert.exec();
}

// Inserts a daily row for the provider-day and returns its identifier.
std::string insertDailyRow(SQLite::Database& db, const std::string& provider, const std::string& day,
                           const std::optional<std::string>& origin) {
    // Dereferences the parsed day, so callers must pass valid stored date text.
    const std::string id = dailyRowIdentifier(provider, *parseHistoryDateText(day));
    SQLite::Statement insert(db,
                             "INSERT INTO dailyUsage (id, providerRawValue, day, inputTokens, cachedInputTokens, "
                             "outputTokens, dataOriginRawValue) VALUES (?, ?, ?, 1, 0, 1, ?)");
    insert.bind(1, id);
    insert.bind(2, provider);
    insert.bind(3, day);
    // With no origin, parameter 4 stays unbound and dataOriginRawValue is NULL.
    if (origin) insert.bind(4, *origin);
    insert.exec();
    return id;
}

std::string modelTokensOf(SQLite::Database& db, const std::string& id) {
    // coalesce turns a NULL column into the text "NULL", so a missing value compares as a string.
    // The id is spliced straight into the SQL text.
    return test::queryText(db, "SELECT coalesce(modelTokens, 'NULL') FROM dailyUsage WHERE id = '" + id + "'");
}

TEST(HistorySchemaTest, ModelUsageMigrationBackfillsOnlyLocalImportRowsFromEventsWithAModel) {
    TempDir dir;
    SQLite::Database db(dir / "usage-history.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    migrateUpToModelUsage(db);
    // Precondition: before migration 9 the column must not exist yet.
    ASSERT_FALSE(hasColumn(db, "dailyUsage", "modelTokens"));

    // The days are stored as 23:00 UTC text, so the migration is exercised on day values that are
    // not midnight UTC.
    const std::string day1 = "2025-03-03 23:00:00.000", day2 = "2025-03-04 23:00:00.000",
                      day3 = "2025-03-05 23:00:00.000";
    insertEvent(db, "e1", "anthropic", day1, "claude-a", 10, 1, 2, 3);
    insertEvent(db, "e2", "anthropic", day1, "claude-a", 4, 0, 0, 1);
    insertEvent(db, "e3", "anthropic", day1, "claude-b", 100, 0, 0, 0);
    insertEvent(db, "e4", "anthropic", day1, std::nullopt, 1000, 0, 0, 0);
    insertEvent(db, "e5", "openAI", day1, "gpt-5", 7, 0, 0, 7);
    insertEvent(db, "e6", "anthropic", day2, std::nullopt, 50, 0, 0, 0);  // a day without any model
    insertEvent(db, "e7", "openAI", day3, "gpt-5", 1, 0, 0, 0);
    insertEvent(db, "e8", "anthropic", day3, "claude-a", 1, 0, 0, 0);
    insertEvent(db, "e9", "cursor", day3, "composer", 1, 0, 0, 0);  // no daily row at all

    const std::string anthropic1 = insertDailyRow(db, "anthropic", day1, "localImport");
    const std::string openAI1 = insertDailyRow(db, "openAI", day1, "localImport");
    const std::string anthropic2 = insertDailyRow(db, "anthropic", day2, "localImport");
    const std::string openAI3 = insertDailyRow(db, "openAI", day3, "providerAPI");
    const std::string anthropic3 = insertDailyRow(db, "anthropic", day3, std::nullopt);

    // Opening the store runs only migration 9. The test's own connection stays open and sees the
    // result afterwards.
    std::make_unique<UsageHistoryStore>(dir / "usage-history.sqlite").reset();
    expectSchemaIsComplete(db);
    EXPECT_EQ(appliedNames(db), kMigrationNames);
    // Each model's value is the sum of all four token counts. For claude-a that is e1
    // (10+1+2+3=16) plus e2 (4+0+0+1=5), giving 21. e4 has no model and is left out.
    EXPECT_EQ(nlohmann::json::parse(modelTokensOf(db, anthropic1)),
              nlohmann::json({{"claude-a", 21}, {"claude-b", 100}}));
    // Two contributions of 7 from e5: uncached tokens 7 plus output tokens 7, giving 14.
    EXPECT_EQ(nlohmann::json::parse(modelTokensOf(db, openAI1)), nlohmann::json({{"gpt-5", 14}}));
    // Left NULL: anthropic2 has only an event without a model, openAI3 came from providerAPI, and
    // anthropic3 has no origin.
    for (const std::string& untouched : {anthropic2, openAI3, anthropic3}) {
        EXPECT_EQ(modelTokensOf(db, untouched), "NULL") << untouched;
    }
    // e9 has no daily row, and the backfill does not create one.
    EXPECT_EQ(test::queryText(db, "SELECT count(*) FROM dailyUsage"), "5");
    EXPECT_EQ(test::queryText(db, "SELECT count(*) FROM dailyUsage WHERE isBackfill IS NOT NULL"), "0");
    // The backfill leaves the token columns of every row as they were inserted.
    EXPECT_EQ(test::queryText(db, "SELECT count(*) FROM dailyUsage WHERE inputTokens != 1 OR outputTokens != 1"), "0");
}

struct FailedBackfillCase {
    const char* name;
    const char* breakIt;   // SQL that makes migration 9 fail
    const char* repairIt;  // SQL that lets it succeed again
};

TEST(HistorySchemaTest, FailedMigrationRollsBackWithItsNameAndTheNextOpeningResumesWithIt) {
    // In the first case, the text "yesterday" cannot be read as a day. In the second, a
    // modelUsageDay table already exists when migration 9 tries to create it.
    const FailedBackfillCase cases[] = {
        {"unreadable event day",
         "INSERT INTO importedUsageEvent (id, providerRawValue, occurredAt, day, sourceFileName, model, "
         "uncachedInputTokens, cacheReadTokens, cacheWriteTokens, outputTokens, requestCount) VALUES ('bad', "
         "'openAI', 'yesterday', 'yesterday', 'a.jsonl', 'gpt-5', 1, 0, 0, 0, 1)",
         "UPDATE importedUsageEvent SET day = '2025-03-03 23:00:00.000' WHERE id = 'bad'"},
        {"table already there", "CREATE TABLE modelUsageDay (id TEXT PRIMARY KEY)", "DROP TABLE modelUsageDay"},
    };
    // Each case uses a fresh directory, so the cases do not affect each other.
    for (const FailedBackfillCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "usage-history.sqlite";
        {
            SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            migrateUpToModelUsage(db);
            // Gives the migration a localImport row of the same provider to backfill.
            insertDailyRow(db, "openAI", "2025-03-03 23:00:00.000", "localImport");
            db.exec(c.breakIt);
        }
        try {
            UsageHistoryStore store(path);
            ADD_FAILURE() << "the opening did not fail";
        } catch (const HistoryStoreError& error) {
            // The error must name the failed migration both in its accessor and in its message
            // text.
            EXPECT_EQ(error.migrationName(), "addModelUsage");
            EXPECT_NE(std::string(error.what()).find("addModelUsage"), std::string::npos) << error.what();
        }
        {
            SQLite::Database db(path, SQLite::OPEN_READWRITE);
            // After the rollback, the recorded names must be exactly the first eight.
            std::vector<std::string> firstEight = kMigrationNames;
            firstEight.pop_back();
            EXPECT_EQ(appliedNames(db), firstEight);
            // Neither column added by migration 9 may survive the rollback.
            EXPECT_FALSE(hasColumn(db, "dailyUsage", "modelTokens"));
            EXPECT_FALSE(hasColumn(db, "dailyUsage", "isBackfill"));
            // Once the cause is removed, the next opening must resume with migration 9 alone.
            db.exec(c.repairIt);
        }
        std::make_unique<UsageHistoryStore>(path).reset();
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        EXPECT_EQ(appliedNames(db), kMigrationNames);
        expectSchemaIsComplete(db);
        // The file must still pass SQLite's integrity check after the failure and the resume.
        EXPECT_EQ(test::integrityCheck(path), "ok");
    }
}

}  // namespace
}  // namespace tallio
