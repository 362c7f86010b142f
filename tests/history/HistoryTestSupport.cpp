#include "HistoryTestSupport.h"

#include <QProcess>

#include <SQLiteCpp/Statement.h>

namespace tallio::test {

std::string queryText(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement select(db, sql);
    if (!select.executeStep()) return "";
    if (select.getColumn(0).isNull()) return "NULL";
    return select.getColumn(0).getString();
}

std::string integrityCheck(const std::filesystem::path& path) {
    QProcess sqlite;
    sqlite.start("sqlite3", {QString::fromStdString(path.string()), "PRAGMA integrity_check"});
    if (!sqlite.waitForFinished(30000) || sqlite.exitCode() != 0) {
        return "sqlite3 failed: " + sqlite.readAllStandardError().toStdString();
    }
    return sqlite.readAllStandardOutput().trimmed().toStdString();
}

}  // namespace tallio::test
