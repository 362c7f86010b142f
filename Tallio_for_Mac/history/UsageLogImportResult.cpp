#include "history/UsageLogImportResult.h"

namespace tallio {

IncrementalImportTotals& IncrementalImportTotals::operator+=(const IncrementalImportTotals& file) {
    filesScanned += file.filesScanned;
    parsedEvents += file.parsedEvents;
    importedEvents += file.importedEvents;
    duplicateEvents += file.duplicateEvents;
    updatedDayKeys.insert(file.updatedDayKeys.begin(), file.updatedDayKeys.end());
    unpricedTokens += file.unpricedTokens;
    skippedFiles += file.skippedFiles;
    malformedLines += file.malformedLines;
    oversizedLines += file.oversizedLines;
    return *this;
}

UsageLogImportResult UsageLogImportResult::fromTotals(const IncrementalImportTotals& totals) {
    return UsageLogImportResult{totals.filesScanned,
                                totals.parsedEvents,
                                totals.importedEvents,
                                totals.duplicateEvents,
                                static_cast<int64_t>(totals.updatedDayKeys.size()),
                                totals.unpricedTokens,
                                totals.skippedFiles,
                                totals.malformedLines,
                                totals.oversizedLines};
}

UsageLogImportError::UsageLogImportError(Kind kind, std::string fileName, const std::string& description)
    : std::runtime_error(description), kind_(kind), fileName_(std::move(fileName)) {}

UsageLogImportError UsageLogImportError::fileTooLarge(std::string fileName) {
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

}  // namespace tallio
