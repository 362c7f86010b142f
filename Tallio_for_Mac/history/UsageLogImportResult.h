#pragma once

// What the log import adds up per file and per run, what a run returns, and its errors.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace tallio {

// The running tally of one file or of a whole run.
struct IncrementalImportTotals final {
    int64_t filesScanned = 0;
    int64_t parsedEvents = 0;
    int64_t importedEvents = 0;
    int64_t duplicateEvents = 0;
    std::unordered_set<std::string> updatedDayKeys;  // day-key texts of the rebuilt daily rows
    int64_t unpricedTokens = 0;
    int64_t skippedFiles = 0;
    int64_t malformedLines = 0;
    int64_t oversizedLines = 0;

    static IncrementalImportTotals emptyRun() { return {}; }
    static IncrementalImportTotals emptyFile() {
        IncrementalImportTotals totals;
        totals.filesScanned = 1;
        return totals;
    }

    // Count by count (held at the 64-bit limit instead of overflowing), with the union of
    // the day keys.
    IncrementalImportTotals& operator+=(const IncrementalImportTotals& file);

    friend bool operator==(const IncrementalImportTotals&, const IncrementalImportTotals&) = default;
};

// A run's tally with its day keys replaced by their number.
struct UsageLogImportResult final {
    int64_t filesScanned = 0;
    int64_t parsedEvents = 0;
    int64_t importedEvents = 0;
    int64_t duplicateEvents = 0;
    int64_t daysUpdated = 0;
    int64_t unpricedTokens = 0;
    int64_t skippedFiles = 0;
    int64_t malformedLines = 0;
    int64_t oversizedLines = 0;
    // False when the run's import positions could not be written to the settings: nothing
    // is lost, but the next run reads again what this one read.
    bool checkpointsSaved = true;
    // Why they were not ("the settings could not be written"); empty when they were saved.
    std::string checkpointSaveFailure = {};

    static UsageLogImportResult fromTotals(const IncrementalImportTotals& totals);

    friend bool operator==(const UsageLogImportResult&, const UsageLogImportResult&) = default;
};

// Asked by an import run at each of its batch boundaries, on the run's writing thread, whether
// to end early (the application is quitting); an empty one never asks.
using ImportStopRequested = std::function<bool()>;

class UsageLogImportError final : public std::runtime_error {
public:
    enum class Kind { fileTooLarge, noReadableFiles, unsupportedArchive, databaseUnavailable, stopped };

    static UsageLogImportError fileTooLarge(std::string fileName);
    static UsageLogImportError noReadableFiles();
    static UsageLogImportError unsupportedArchive();
    static UsageLogImportError databaseUnavailable();
    // A run asked to stop before its end.
    static UsageLogImportError stopped();
    // The same description followed by the cause, e.g. the database's own message, with the
    // store's SQLite result code when it had one.
    static UsageLogImportError databaseUnavailable(const std::string& cause, int sqliteResultCode = 0);

    Kind kind() const { return kind_; }
    const std::string& fileName() const { return fileName_; }  // fileTooLarge only
    // The extended SQLite result code of the store's failure (databaseUnavailable), or 0.
    int sqliteResultCode() const { return sqliteResultCode_; }
    // The English description (also what()).
    std::string description() const { return what(); }

private:
    UsageLogImportError(Kind kind, std::string fileName, const std::string& description);

    Kind kind_;
    std::string fileName_;
    int sqliteResultCode_ = 0;
};

}  // namespace tallio
