#pragma once

// Imports the Claude Code and Codex session logs under the log folders into the history
// store, file by file, from where the previous run stopped.
//
// One call of importLogs is one run: it walks the roots, imports every file whose name ends
// in ".jsonl", ".ndjson" (line logs, read incrementally) or ".json" (a whole document),
// adds up what each file reports and saves the checkpoints once at its end. A failing file
// never ends a run: it counts as scanned and skipped. Blocking and single-threaded: the
// pipeline calls it from its one worker thread; it is not safe to use from two threads.

#include "history/SessionLogParsers.h"
#include "history/UsageLogImportCheckpoint.h"
#include "history/UsageLogImportResult.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallio {

class UsageHistoryStore;
class IncrementalLineReader;

// A batch of one file's events as parsed, with the checkpoint to set once they are stored
// and the file's line counts (the last batch of a file carries its end position).
struct ParsedBatch final {
    std::vector<ImportedUsageEvent> events;
    UsageLogImportCheckpoint checkpoint;
    int64_t malformedLines = 0;
    int64_t oversizedLines = 0;
    bool last = false;
};

// The import's size limits; the defaults are the values the application uses.
struct UsageLogImportLimits final {
    int64_t maximumDocumentBytes = 157286400;  // 150 MiB; a document of exactly this size is read
    int64_t streamChunkBytes = 1048576;        // 1 MiB per read of a line log
    int64_t maximumJSONLineBytes = 8388608;    // 8 MiB, line feed not counted
    int64_t eventBatchSize = 500;              // events per write to the history store
};

class UsageLogImportService final {
public:
    using IncrementalImportTotals = tallio::IncrementalImportTotals;
    using FileSnapshot = tallio::FileSnapshot;
    using CodexParserState = tallio::CodexParserState;

    using Limits = UsageLogImportLimits;

    // `historyStore` must outlive the service.
    explicit UsageLogImportService(UsageHistoryStore& historyStore, Limits limits = {});
    ~UsageLogImportService();
    UsageLogImportService(const UsageLogImportService&) = delete;
    UsageLogImportService& operator=(const UsageLogImportService&) = delete;

    const Limits& limits() const { return limits_; }

    // Files are read and parsed by a pool of this many threads (by default one per processor
    // the process may use, at most four; 0 restores that) while this thread stores their
    // batches, in the order and with the batches of a run without a pool: rows, totals,
    // checkpoints and the summary come out the same. 1 reads every file on the calling thread.
    void setImportThreads(size_t threads);
    size_t importThreads() const { return importThreads_; }

    // One run over `roots` (folders or files, in order). Throws UsageLogImportError
    // noReadableFiles when no file under any root passed the name test; the checkpoints
    // are saved first. A failure of the history store (full disk, read-only or damaged file)
    // is no failure of a log file: it ends the run with databaseUnavailable, the unfinished
    // file's checkpoint as it was before the run. When `stopRequested` says so at a batch
    // boundary, the run ends there with `stopped`, the unfinished file's checkpoint at its
    // last stored batch; so it does when the stop comes while the store builds the event
    // indexes a first import left out, which the next opening then builds. Either way what was
    // stored is kept with its checkpoints, so the next run goes on from there. Before the
    // checkpoints are saved, the store makes the run's events durable.
    UsageLogImportResult importLogs(const std::vector<std::filesystem::path>& roots,
                                    UsageLogImportCheckpointStore& checkpointStore,
                                    const ImportStopRequested& stopRequested = {});

    // One file, recorded under the source file name `fileName`; the tally has filesScanned 1.
    // Throws when the file cannot be imported.
    IncrementalImportTotals importFile(const std::filesystem::path& file, const std::string& fileName,
                                       UsageLogImportCheckpointStore& checkpointStore);

    // The new complete lines of a line log, from the checkpoint's byteOffset (0 without one),
    // stored in batches; the file's checkpoint is set after every batch and at the end.
    IncrementalImportTotals importIncrementally(const std::filesystem::path& file, const std::string& fileName,
                                                const FileSnapshot& snapshot,
                                                const std::optional<UsageLogImportCheckpoint>& checkpoint,
                                                UsageLogImportCheckpointStore& checkpointStore);

    // The whole file's bytes; throws UsageLogImportError::fileTooLarge beyond
    // maximumDocumentBytes (never reading more than one byte past it).
    std::string readDocument(const std::filesystem::path& file, const std::string& fileName) const;

    // The run's one-line summary, e.g. "12 new events · 2 days updated".
    static std::string summaryText(const UsageLogImportResult& result);

    static FileSnapshot fileSnapshot(const std::filesystem::path& file) { return tallio::fileSnapshot(file); }
    static bool checkpointIsStale(const UsageLogImportCheckpoint& checkpoint, const FileSnapshot& snapshot) {
        return tallio::checkpointIsStale(checkpoint, snapshot);
    }

private:
    // The pooled run is part of the service: it parses and stores through the service.
    friend class PooledImportRun;

    static size_t availableProcessors();
    static void countSkippedFile(IncrementalImportTotals& run);
    // Whether a file holds nothing to read past `start`, the checkpoint a read would resume
    // from (null when it reads from the beginning): a document is read again whole unless its
    // checkpoint covers exactly its size; a line log only when it grew past the position.
    static bool nothingToRead(bool document, const UsageLogImportCheckpoint* start, const FileSnapshot& snapshot);
    // Events per batch, at least one.
    size_t eventBatchSize() const;

    IncrementalImportTotals importFile(const std::filesystem::path& file, const std::string& fileName,
                                       const FileSnapshot& snapshot, UsageLogImportCheckpointStore& checkpointStore);
    void importInOrder(const std::vector<std::filesystem::path>& roots, UsageLogImportCheckpointStore& checkpointStore,
                       IncrementalImportTotals& run);
    // Stores a parsed batch, sets the checkpoint that goes with it and adds it to the tally.
    void storeBatch(ParsedBatch& batch, const std::string& fileKey, UsageLogImportCheckpointStore& checkpointStore,
                    IncrementalImportTotals& totals);
    // Reads a line log from the checkpoint on, handing each batch to `sink`; safe to run on
    // several threads at once, each with its own parser and reader.
    // `file` is the path as text: a run's thousands of files never become path objects, which
    // hold each component apart.
    void parseLines(const std::string& file, const std::string& fileName, const FileSnapshot& snapshot,
                    const std::optional<UsageLogImportCheckpoint>& checkpoint, SessionLogParser& parser,
                    IncrementalLineReader& reader, const std::function<void(ParsedBatch&&)>& sink) const;
    ParsedBatch parseDocumentFile(const std::string& file, const std::string& fileName, const FileSnapshot& snapshot,
                                  SessionLogParser& parser) const;
    std::string readDocument(const std::string& file, const std::string& fileName) const;
    std::unique_ptr<IncrementalLineReader> makeLineReader() const;
    IncrementalImportTotals importDocument(const std::filesystem::path& file, const std::string& fileName,
                                           const FileSnapshot& snapshot,
                                           const std::optional<UsageLogImportCheckpoint>& checkpoint,
                                           UsageLogImportCheckpointStore& checkpointStore);
    // One file inside a run: a failure of the file counts it as skipped; a failure of the
    // store passes through and ends the run.
    void importWithinRun(const std::filesystem::path& file, const std::string& fileName,
                         const std::optional<FileSnapshot>& snapshot, UsageLogImportCheckpointStore& checkpointStore,
                         IncrementalImportTotals& run);

    // The batches of a run since its last commit, and the checkpoint each of their files had
    // before the group's first batch of it set a new one.
    struct WriteGroup {
        // By file key; none for a file without a checkpoint, as every file of a first import.
        std::vector<std::pair<std::string, std::unique_ptr<UsageLogImportCheckpoint>>> replaced;
        int64_t events = 0;
        size_t batches = 0;
    };
    // Committing every few hundred thousand events, not every batch, writes each hot page
    // of the event indexes to the log once per group instead of once per batch. New events
    // land all over the primary-key index, so each commit writes most of its leaves again:
    // on a large history, larger groups cut what is written (the figures are in
    // bench/NOTES.md).
    static constexpr int64_t kGroupEvents = 262144;
    static constexpr size_t kGroupBatches = 8192;

    // Commits the open group; when that fails, the group's checkpoints go back to what they
    // were before it, then the failure is thrown.
    void commitGroup(UsageLogImportCheckpointStore& checkpointStore);
    void abandonGroup(UsageLogImportCheckpointStore& checkpointStore);
    // A run that ends early keeps what its batches stored, with their checkpoints, as far as
    // the store can still commit it and make it durable; a group that cannot be committed
    // takes its checkpoints back with it.
    void keepStoredBatches(UsageLogImportCheckpointStore& checkpointStore);

    // Thrown at a batch boundary when the run is asked to stop; no std::exception, so that
    // nothing taking a file's failure takes it.
    struct RunStopped {};

    UsageHistoryStore& historyStore_;
    Limits limits_;
    size_t importThreads_;
    // While a pool run's walk looks checkpoints up on its own thread, the lock storeBatch
    // takes around the checkpoint store; null otherwise.
    std::mutex* checkpointLock_ = nullptr;
    std::optional<WriteGroup> group_;  // present during a run
    // The run's stop request, during a run that has one; null otherwise.
    const ImportStopRequested* stopRequested_ = nullptr;
    // One parser for every line and document, and one reader for every line log: their
    // buffers are reused (a buffer above the allocator's mapping threshold would otherwise be
    // mapped, faulted in and unmapped again for every file).
    SessionLogParser parser_;
    std::unique_ptr<IncrementalLineReader> lineReader_;
};

}  // namespace tallio
