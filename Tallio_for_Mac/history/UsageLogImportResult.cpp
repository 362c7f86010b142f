/*
 * Folds per-file import counts into running totals, turns the totals into a result, and builds the
 * import errors with their messages. Every count is combined through saturatingAdd. Updated days
 * are kept as a set, so a day touched by several files is counted once when the result is made.
 */
#include "history/UsageLogImportResult.h"

#include "history/HistoryValues.h"

namespace tallio {

IncrementalImportTotals& IncrementalImportTotals::operator+=(const IncrementalImportTotals& file) {
    filesScanned = saturatingAdd(filesScanned, file.filesScanned);
    parsedEvents = saturatingAdd(parsedEvents, file.parsedEvents);
    importedEvents = saturatingAdd(importedEvents, file.importedEvents);
    duplicateEvents = saturatingAdd(duplicateEvents, file.duplicateEvents);
    // Day keys merge as a set union: totals holding {d1, d2} plus a file with {d2, d3} end with
    // three keys.
    updatedDayKeys.insert(file.updatedDayKeys.begin(), file.updatedDayKeys.end());
    unpricedTokens = saturatingAdd(unpricedTokens, file.unpricedTokens);
    skippedFiles = saturatingAdd(skippedFiles, file.skippedFiles);
    malformedLines = saturatingAdd(malformedLines, file.malformedLines);
    oversizedLines = saturatingAdd(oversizedLines, file.oversizedLines);
    return *this;
}

UsageLogImportResult UsageLogImportResult::fromTotals(const IncrementalImportTotals& totals) {
    // The result carries only how many distinct days were updated, taken as the set's size cast to
    // int64_t, not the keys themselves.
    return UsageLogImportResult{totals.filesScanned,
                                totals.parsedEvents,
                                totals.importedEvents,
                                totals.duplicateEvents,
                                static_cast<int64_t>(totals.updatedDayKeys.size()),
                                totals.unpricedTokens,
                                totals.skippedFiles,
                                totals.malformedLines,
                                totals.oversizedLines,
                                true,
                                {}};
}

// The description becomes what(), while the kind and the file name are kept apart from the
// message.
UsageLogImportError::UsageLogImportError(Kind kind, std::string fileName, const std::string& description)
    : std::runtime_error(description), kind_(kind), fileName_(std::move(fileName)) {}

UsageLogImportError UsageLogImportError::fileTooLarge(std::string fileName) {
    // The message is built before fileName is moved into the error, since a moved-from string has
    // an unspecified value.
    std::string description = fileName + " is too large to import on this device.";
    return UsageLogImportError(Kind::fileTooLarge, std::move(fileName), description);
}

UsageLogImportError UsageLogImportError::noReadableFiles() {
    return UsageLogImportError(Kind::noReadableFiles, {}, "No readable Codex or Claude JSONL files were found.");
}

UsageLogImportError UsageLogImportError::unsupportedArchive() {
    return UsageLogImportError(Kind::unsupportedArchive, {}, "The ZIP archive could not be opened.");
}

UsageLogImportError UsageLogImportError::databaseUnavailable() {
    return UsageLogImportError(Kind::databaseUnavailable, {}, "Local usage storage is unavailable.");
}

UsageLogImportError UsageLogImportError::stopped() {
    return UsageLogImportError(Kind::stopped, {}, "The import was stopped before its end.");
}

// Same kind as the plain overload, with the cause appended after its message and the SQLite result
// code stored on the error.
UsageLogImportError UsageLogImportError::databaseUnavailable(const std::string& cause, int sqliteResultCode) {
    UsageLogImportError error(Kind::databaseUnavailable, {}, "Local usage storage is unavailable. " + cause);
    error.sqliteResultCode_ = sqliteResultCode;
    return error;
}

}  // namespace tallio
