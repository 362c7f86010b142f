#include "history/UsageLogImportService.h"

#include "history/HistoryValues.h"
#include "history/IncrementalLineReader.h"
#include "history/LogTreeWalk.h"
#include "history/PooledImportRun.h"
#include "history/UsageHistoryStore.h"
#include "model/CompanionFormatting.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tallio {

static_assert(IncrementalLineReader::linePadding >= SessionLogParser::linePadding);

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A file opened for reading that must be a regular file (a FIFO or device is never read:
// the open does not block on one and it is refused). Closed when the value goes away.
class ReadOnlyFile final {
public:
    explicit ReadOnlyFile(const std::string& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ < 0) throwErrno(errno, "Cannot open " + file);
        // The destructor does not run when the constructor throws: close the file first.
        struct stat attributes {};
        if (::fstat(fd_, &attributes) != 0) closeAndThrow(errno, "Cannot read the attributes of " + file);
        if (!S_ISREG(attributes.st_mode)) closeAndThrow(EINVAL, file + " is not a regular file");
        size_ = static_cast<uint64_t>(attributes.st_size);
    }
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);  // a failure to close is ignored
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    int fd() const { return fd_; }
    uint64_t size() const { return size_; }

private:
    [[noreturn]] void closeAndThrow(int error, const std::string& what) {
        ::close(fd_);
        fd_ = -1;
        throwErrno(error, what);
    }

    int fd_;
    uint64_t size_ = 0;
};

UsageLogImportCheckpoint checkpointFor(const FileSnapshot& snapshot, uint64_t byteOffset) {
    UsageLogImportCheckpoint checkpoint;
    checkpoint.fileIdentity = snapshot.identity;
    checkpoint.fileSize = snapshot.size;
    checkpoint.modificationDate = snapshot.modificationDate;
    checkpoint.byteOffset = byteOffset;
    return checkpoint;
}

// Events the store dropped as unusable count nowhere, like records without usage.
void addBatch(IncrementalImportTotals& totals, int64_t batchLength, const UsageLogImportDatabaseResult& result) {
    const int64_t usable = std::max<int64_t>(batchLength - result.unusableEvents, 0);
    totals.parsedEvents = saturatingAdd(totals.parsedEvents, usable);
    totals.importedEvents = saturatingAdd(totals.importedEvents, result.insertedEvents);
    totals.duplicateEvents =
        saturatingAdd(totals.duplicateEvents, std::max<int64_t>(usable - result.insertedEvents, 0));
    totals.updatedDayKeys.insert(result.updatedDayKeys.begin(), result.updatedDayKeys.end());
    totals.unpricedTokens = saturatingAdd(totals.unpricedTokens, result.unpricedTokens);
}

// FNV-1a over the up to 256 bytes before `position` of the open file, as 16 hex digits;
// none at the start of the file or when the bytes cannot be read.
constexpr uint64_t kFingerprintBytes = 256;

std::optional<std::string> precedingBytesHash(int fd, uint64_t position) {
    if (position == 0) return std::nullopt;
    const uint64_t from = position > kFingerprintBytes ? position - kFingerprintBytes : 0;
    char bytes[kFingerprintBytes];
    const size_t wanted = static_cast<size_t>(position - from);
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::pread(fd, bytes + got, wanted - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < wanted; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(text, 16);
}

size_t positiveSize(int64_t value) { return static_cast<size_t>(std::max<int64_t>(value, 1)); }

// The lock the checkpoint store is shared under, held; none when it is not shared.
std::unique_lock<std::mutex> lockIfShared(std::mutex* mutex) {
    return mutex ? std::unique_lock(*mutex) : std::unique_lock<std::mutex>();
}

}  // namespace

UsageLogImportService::UsageLogImportService(UsageHistoryStore& historyStore, Limits limits)
    : historyStore_(historyStore), limits_(limits), importThreads_(availableProcessors()) {}

size_t UsageLogImportService::availableProcessors() {
    // The processors this process may run on (a `taskset` narrows them), at least one, and no
    // more than keep the one writer busy most of a run: each further thread holds buffers of
    // its own for little gain (the figures are in bench/NOTES.md).
    constexpr size_t kMostUsefulThreads = 4;
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t processors = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        processors = static_cast<size_t>(CPU_COUNT(&set));
    }
    return std::min(processors, kMostUsefulThreads);
}

void UsageLogImportService::setImportThreads(size_t threads) {
    importThreads_ = threads == 0 ? availableProcessors() : threads;
}

UsageLogImportService::~UsageLogImportService() = default;

void UsageLogImportService::commitGroup(UsageLogImportCheckpointStore& checkpointStore) {
    try {
        historyStore_.commitBatchGroup();
    } catch (const HistoryStoreError&) {
        // Nothing of the group was kept: neither are the positions its batches set. Done
        // here, where the failure is known; once thrown, the group is closed and a second
        // commit would succeed with nothing to commit.
        abandonGroup(checkpointStore);
        throw;
    }
    group_->replaced.clear();
    group_->events = 0;
    group_->batches = 0;
}

void UsageLogImportService::abandonGroup(UsageLogImportCheckpointStore& checkpointStore) {
    historyStore_.rollbackBatchGroup();
    // Newest first, so each file gets back the checkpoint it had before the group.
    for (auto entry = group_->replaced.rbegin(); entry != group_->replaced.rend(); ++entry) {
        checkpointStore.restoreCheckpointForKey(
            entry->second ? std::optional<UsageLogImportCheckpoint>(*entry->second) : std::nullopt, entry->first);
    }
    group_->replaced.clear();
    group_->events = 0;
    group_->batches = 0;
}

void UsageLogImportService::keepStoredBatches(UsageLogImportCheckpointStore& checkpointStore) {
    try {
        commitGroup(checkpointStore);
    } catch (const HistoryStoreError&) {
    }
    try {
        historyStore_.makeDurable(stopRequested_ ? *stopRequested_ : ImportStopRequested{});
        checkpointStore.save();
    } catch (const HistoryStoreError&) {
    }
}

UsageLogImportResult UsageLogImportService::importLogs(const std::vector<std::filesystem::path>& roots,
                                                       UsageLogImportCheckpointStore& checkpointStore,
                                                       const ImportStopRequested& stopRequested) {
    IncrementalImportTotals run = IncrementalImportTotals::emptyRun();
    bool poolRead = false;  // the parsing threads read files (a rescan of unchanged files reads none)
    // Batches are written in groups, one transaction each; a checkpoint set for a batch of
    // a group that is then lost goes back to what it was.
    // From a built value: clang rules on whether WriteGroup can be made from nothing while the
    // class holding it is still incomplete, and says no.
    group_.emplace(WriteGroup{});
    stopRequested_ = stopRequested ? &stopRequested : nullptr;
    struct EndRun {
        UsageLogImportService& service;
        ~EndRun() {
            service.group_.reset();
            service.stopRequested_ = nullptr;
        }
    } endRun{*this};
    try {
        if (importThreads_ > 1) {
            poolRead = importWithPool(*this, roots, checkpointStore, run) > 0;
        } else {
            importInOrder(roots, checkpointStore, run);
        }
        commitGroup(checkpointStore);
    } catch (const HistoryStoreError& failure) {
        // The store, not a log file, failed: the run ends here.
        keepStoredBatches(checkpointStore);
        throw UsageLogImportError::databaseUnavailable(failure.what(), failure.sqliteResultCode());
    } catch (const RunStopped&) {
        // Between two batches: every checkpoint set so far goes with events stored.
        keepStoredBatches(checkpointStore);
        throw UsageLogImportError::stopped();
    }
    // The checkpoints about to be saved point past this run's events: those must be on disk
    // first, or a power cut could leave positions past events that were never kept. They
    // no longer change, so a run with threads to spare encodes them meanwhile.
    std::future<UsageLogImportCheckpointStore::PreparedSave> prepared;
    if (poolRead) {
        prepared = std::async(std::launch::async, [&checkpointStore] { return checkpointStore.prepareSave(); });
    }
    bool indexed = true;
    try {
        indexed = historyStore_.makeDurable(stopRequested);
    } catch (const HistoryStoreError& failure) {
        if (prepared.valid()) prepared.wait();
        throw UsageLogImportError::databaseUnavailable(failure.what(), failure.sqliteResultCode());
    }
    UsageLogImportCheckpointStore::PreparedSave save =
        prepared.valid() ? prepared.get() : checkpointStore.prepareSave();
    const bool encoded = !save.needed || save.data;
    const bool saved = checkpointStore.save(std::move(save));
    // A stop that ended the building of the event indexes ends the run as one between batches
    // does: its events are durable and their checkpoints saved; the next opening builds them.
    if (!indexed) throw UsageLogImportError::stopped();
    if (run.filesScanned < 1) throw UsageLogImportError::noReadableFiles();
    UsageLogImportResult result = UsageLogImportResult::fromTotals(run);
    result.checkpointsSaved = saved;
    if (!saved) {
        if (!encoded) {
            result.checkpointSaveFailure = "they could not be encoded";
        } else {
            const std::string reason = checkpointStore.lastSaveFailure();
            result.checkpointSaveFailure = reason.empty() ? "the settings could not be written"
                                                          : "the settings could not be written (" + reason + ")";
        }
    }
    return result;
}

void UsageLogImportService::importWithinRun(const std::filesystem::path& file, const std::string& fileName,
                                            const std::optional<FileSnapshot>& snapshot,
                                            UsageLogImportCheckpointStore& checkpointStore,
                                            IncrementalImportTotals& run) {
    try {
        if (!snapshot) throwErrno(ENOENT, "Cannot read the attributes of " + file.string());
        run += importFile(file, fileName, *snapshot, checkpointStore);
    } catch (const HistoryStoreError&) {
        throw;  // ends the run
    } catch (const std::exception&) {
        countSkippedFile(run);
    }
}

void UsageLogImportService::countSkippedFile(IncrementalImportTotals& run) {
    run.filesScanned = saturatingAdd(run.filesScanned, 1);
    run.skippedFiles = saturatingAdd(run.skippedFiles, 1);
}

bool UsageLogImportService::nothingToRead(bool document, const UsageLogImportCheckpoint* start,
                                          const FileSnapshot& snapshot) {
    if (document) return start && start->byteOffset == snapshot.size;
    return (start ? start->byteOffset : 0) >= snapshot.size;
}

size_t UsageLogImportService::eventBatchSize() const { return positiveSize(limits_.eventBatchSize); }

void UsageLogImportService::importInOrder(const std::vector<std::filesystem::path>& roots,
                                          UsageLogImportCheckpointStore& checkpointStore,
                                          IncrementalImportTotals& run) {
    const WalkedFileVisitor visit = [&](const WalkedFile& file) {
        importWithinRun(file.path(), file.fileName(), snapshotInWalk(file), checkpointStore, run);
    };
    for (const auto& root : roots) walkLogRoot(root, visit, run);
}

UsageLogImportService::IncrementalImportTotals UsageLogImportService::importFile(
    const std::filesystem::path& file, const std::string& fileName, UsageLogImportCheckpointStore& checkpointStore) {
    return importFile(file, fileName, fileSnapshot(file), checkpointStore);
}

UsageLogImportService::IncrementalImportTotals UsageLogImportService::importFile(
    const std::filesystem::path& file, const std::string& fileName, const FileSnapshot& snapshot,
    UsageLogImportCheckpointStore& checkpointStore) {
    if (!snapshot.isRegularFile) throwErrno(EINVAL, file.string() + " is not a regular file");
    const std::optional<UsageLogImportCheckpoint> stored = checkpointStore.checkpoint(file);
    std::optional<UsageLogImportCheckpoint> checkpoint = stored;
    if (checkpoint && checkpointIsStale(*checkpoint, snapshot)) checkpoint.reset();

    try {
        if (isDocumentFile(file)) {
            return importDocument(file, fileName, snapshot, checkpoint, checkpointStore);
        }
        return importIncrementally(file, fileName, snapshot, checkpoint, checkpointStore);
    } catch (const HistoryStoreError&) {
        // The file did not fail: leave its position as it was before this run reached it.
        checkpointStore.restoreCheckpoint(stored, file);
        throw;
    }
}

UsageLogImportService::IncrementalImportTotals UsageLogImportService::importDocument(
    const std::filesystem::path& file, const std::string& fileName, const FileSnapshot& snapshot,
    const std::optional<UsageLogImportCheckpoint>& checkpoint, UsageLogImportCheckpointStore& checkpointStore) {
    IncrementalImportTotals totals = IncrementalImportTotals::emptyFile();
    if (nothingToRead(true, checkpoint ? &*checkpoint : nullptr, snapshot)) return totals;
    ParsedBatch batch = parseDocumentFile(file.native(), fileName, snapshot, parser_);
    storeBatch(batch, UsageLogImportCheckpointStore::fileKey(file), checkpointStore, totals);
    return totals;
}

ParsedBatch UsageLogImportService::parseDocumentFile(const std::string& file, const std::string& fileName,
                                                     const FileSnapshot& snapshot, SessionLogParser& parser) const {
    // A whole document is one batch, however many events it holds.
    ParsedBatch batch;
    {
        const std::string bytes = readDocument(file, fileName);
        batch.events = parser.parseDocument(bytes, fileName);
    }
    batch.checkpoint = checkpointFor(snapshot, snapshot.size);
    batch.last = true;
    return batch;
}

std::string UsageLogImportService::readDocument(const std::filesystem::path& file, const std::string& fileName) const {
    return readDocument(file.native(), fileName);
}

std::string UsageLogImportService::readDocument(const std::string& file, const std::string& fileName) const {
    const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(limits_.maximumDocumentBytes, 0));
    ReadOnlyFile handle(file);
    if (handle.size() > limit) throw UsageLogImportError::fileTooLarge(fileName);

    // The size may be stale or wrong: read at most one byte past the limit, whatever it said.
    std::string bytes;
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(handle.size(), limit) + 1));
    size_t length = 0;
    for (;;) {
        if (length == bytes.size()) {
            if (length > limit) break;
            bytes.resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, std::max<uint64_t>(length * 2, 4096))));
        }
        const ssize_t got = ::read(handle.fd(), bytes.data() + length, bytes.size() - length);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "Cannot read " + file);
        }
        if (got == 0) break;
        length += static_cast<size_t>(got);
    }
    if (length > limit) throw UsageLogImportError::fileTooLarge(fileName);
    bytes.resize(length);
    return bytes;
}

namespace {

// Parses each complete line and gathers the events in batches; every full batch, and the
// rest at the end of the file, goes to the sink with the checkpoint to set once its events
// are stored. The sink either stores the batch at once or passes it to the run's writer.
class LineBatcher final : public LineConsumer {
public:
    using Sink = std::function<void(ParsedBatch&&)>;

    LineBatcher(SessionLogParser& parser, int fd, const std::string& fileName, const FileSnapshot& snapshot,
                const std::optional<UsageLogImportCheckpoint>& checkpoint, size_t batchSize, Sink sink)
        : fd_(fd),
          parser_(parser),
          fileName_(fileName),
          snapshot_(snapshot),
          state_(CodexParserState::fromCheckpoint(checkpoint)),
          batchSize_(batchSize),
          sink_(std::move(sink)) {
        events_.reserve(batchSize_);
    }

    void line(std::string_view bytes, uint64_t consumedPosition) override {
        IncrementalLineResult result = parser_.parseIncrementalLinePadded(bytes, state_, fileName_);
        switch (result.kind) {
            case IncrementalLineResult::Kind::event:
                events_.push_back(std::move(*result.event));
                break;
            case IncrementalLineResult::Kind::ignored:
                break;
            case IncrementalLineResult::Kind::malformed:
                batch_.malformedLines += 1;
                break;
        }
        if (events_.size() >= batchSize_) send(consumedPosition, false);
    }

    void oversizedLine(uint64_t) override { batch_.oversizedLines += 1; }

    // The file's last batch (possibly without events): its checkpoint is the end position.
    void finish(uint64_t consumedPosition) { send(consumedPosition, true); }

private:
    void send(uint64_t consumedPosition, bool last) {
        batch_.checkpoint = checkpointFor(snapshot_, consumedPosition);
        state_.storeInto(batch_.checkpoint);
        batch_.checkpoint.precedingBytesHash = precedingBytesHash(fd_, consumedPosition);
        batch_.last = last;
        // The events gather in room of the file's own, so that a batch waiting for the
        // writer holds room for exactly its events, made at once rather than grown.
        batch_.events.reserve(events_.size());
        std::move(events_.begin(), events_.end(), std::back_inserter(batch_.events));
        events_.clear();
        ParsedBatch full = std::move(batch_);
        batch_ = ParsedBatch{};
        sink_(std::move(full));
    }

    int fd_;
    SessionLogParser& parser_;
    const std::string& fileName_;
    const FileSnapshot& snapshot_;
    CodexParserState state_;
    size_t batchSize_;
    Sink sink_;
    std::vector<ImportedUsageEvent> events_;  // the events of the batch being gathered
    ParsedBatch batch_;                       // its line counts
};

}  // namespace

void UsageLogImportService::storeBatch(ParsedBatch& batch, const std::string& fileKey,
                                       UsageLogImportCheckpointStore& checkpointStore,
                                       IncrementalImportTotals& totals) {
    if (stopRequested_ && (*stopRequested_)()) throw RunStopped{};
    if (group_) {
        historyStore_.beginBatchGroup();
        // Only a file's first batch in the group needs its checkpoint kept: a file's batches
        // come one after another, and the group gives each file back what it had before.
        if (group_->replaced.empty() || group_->replaced.back().first != fileKey) {
            const auto lock = lockIfShared(checkpointLock_);
            const UsageLogImportCheckpoint* before = checkpointStore.findCheckpointForKey(fileKey);
            group_->replaced.emplace_back(fileKey,
                                          before ? std::make_unique<UsageLogImportCheckpoint>(*before) : nullptr);
        }
        group_->events += static_cast<int64_t>(batch.events.size());
        group_->batches += 1;
    }
    if (!batch.events.empty()) {
        addBatch(totals, static_cast<int64_t>(batch.events.size()), historyStore_.recordImportedEvents(batch.events));
    }
    {
        const auto lock = lockIfShared(checkpointLock_);
        checkpointStore.setCheckpointForKey(std::move(batch.checkpoint), fileKey);
    }
    if (group_ && (group_->events >= kGroupEvents || group_->batches >= kGroupBatches)) commitGroup(checkpointStore);
    totals.malformedLines = saturatingAdd(totals.malformedLines, batch.malformedLines);
    totals.oversizedLines = saturatingAdd(totals.oversizedLines, batch.oversizedLines);
}

void UsageLogImportService::parseLines(const std::string& file, const std::string& fileName,
                                       const FileSnapshot& snapshot,
                                       const std::optional<UsageLogImportCheckpoint>& checkpoint,
                                       SessionLogParser& parser, IncrementalLineReader& reader,
                                       const std::function<void(ParsedBatch&&)>& sink) const {
    uint64_t start = checkpoint ? checkpoint->byteOffset : 0;
    ReadOnlyFile handle(file);
    std::optional<UsageLogImportCheckpoint> resumeFrom = checkpoint;
    if (resumeFrom && resumeFrom->precedingBytesHash &&
        precedingBytesHash(handle.fd(), start) != resumeFrom->precedingBytesHash) {
        // Emptied and written again: the bytes before the offset are not the ones read.
        resumeFrom.reset();
        start = 0;
    }
    LineBatcher lines(parser, handle.fd(), fileName, snapshot, resumeFrom, eventBatchSize(), sink);
    lines.finish(reader.read(handle.fd(), start, lines));
}

std::unique_ptr<IncrementalLineReader> UsageLogImportService::makeLineReader() const {
    return std::make_unique<IncrementalLineReader>(
        positiveSize(limits_.streamChunkBytes),
        static_cast<size_t>(std::max<int64_t>(limits_.maximumJSONLineBytes, 0)));
}

UsageLogImportService::IncrementalImportTotals UsageLogImportService::importIncrementally(
    const std::filesystem::path& file, const std::string& fileName, const FileSnapshot& snapshot,
    const std::optional<UsageLogImportCheckpoint>& checkpoint, UsageLogImportCheckpointStore& checkpointStore) {
    IncrementalImportTotals totals = IncrementalImportTotals::emptyFile();
    if (nothingToRead(false, checkpoint ? &*checkpoint : nullptr, snapshot)) return totals;
    if (!lineReader_) lineReader_ = makeLineReader();
    const std::string key = UsageLogImportCheckpointStore::fileKey(file);
    parseLines(file.native(), fileName, snapshot, checkpoint, parser_, *lineReader_,
               [&](ParsedBatch&& batch) { storeBatch(batch, key, checkpointStore, totals); });
    return totals;
}

std::string UsageLogImportService::summaryText(const UsageLogImportResult& result) {
    std::vector<std::string> pieces;
    if (result.importedEvents != 0) {
        pieces.push_back(std::to_string(result.importedEvents) + " new events");
        pieces.push_back(std::to_string(result.daysUpdated) + " days updated");
    } else {
        pieces.emplace_back("No new usage found");
        if (result.duplicateEvents > 0) {
            pieces.push_back(std::to_string(result.duplicateEvents) + " events already imported");
        }
    }
    if (result.unpricedTokens > 0) {
        pieces.push_back(formattedTokenCount(result.unpricedTokens) + " unpriced tokens");
    }
    auto counted = [&](int64_t count, const char* noun) {
        if (count > 0) {
            pieces.push_back(std::to_string(count) + " " + noun + (count == 1 ? "" : "s") + " skipped");
        }
    };
    counted(result.skippedFiles, "file");
    counted(result.malformedLines, "malformed line");
    counted(result.oversizedLines, "oversized line");
    if (!result.checkpointsSaved) pieces.emplace_back("import positions not saved");

    std::string text;
    for (const auto& piece : pieces) {
        if (!text.empty()) text += " \u00b7 ";
        text += piece;
    }
    return text;
}

}  // namespace tallio
