#include "history/UsageLogImportService.h"

#include "history/HistoryValues.h"
#include "history/IncrementalLineReader.h"
#include "history/UsageHistoryStore.h"
#include "panel/CompanionFormatting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace tallio {

static_assert(IncrementalLineReader::linePadding >= SessionLogParser::linePadding);

namespace {

std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return result;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The names the import reads: line logs and whole documents, in any letter case.
bool isLogFileName(std::string_view name) {
    const std::string lower = lowercased(name);
    return endsWith(lower, ".jsonl") || endsWith(lower, ".ndjson") || endsWith(lower, ".json");
}

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A file opened for reading that must be a regular file (a FIFO or device is never read:
// the open does not block on one and it is refused). Closed when the value goes away.
class ReadOnlyFile final {
public:
    explicit ReadOnlyFile(const std::filesystem::path& file)
        : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ < 0) throwErrno(errno, "Cannot open " + file.string());
        // The destructor does not run when the constructor throws: close the file first.
        struct stat attributes {};
        if (::fstat(fd_, &attributes) != 0) closeAndThrow(errno, "Cannot read the attributes of " + file.string());
        if (!S_ISREG(attributes.st_mode)) closeAndThrow(EINVAL, file.string() + " is not a regular file");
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

class DirectoryStream final {
public:
    explicit DirectoryStream(const std::filesystem::path& folder) : dir_(::opendir(folder.c_str())) {}
    ~DirectoryStream() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;

    bool isOpen() const { return dir_ != nullptr; }
    int fd() const { return ::dirfd(dir_); }
    const dirent* next() {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (entry != nullptr || errno != EINTR) return entry;  // an error ends this folder's walk
        }
    }

private:
    DIR* dir_;
};

bool isFolderEntry(const std::filesystem::path& folder, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_UNKNOWN) return false;
    struct stat attributes {};
    const std::filesystem::path path = folder / entry.d_name;
    return ::lstat(path.c_str(), &attributes) == 0 && S_ISDIR(attributes.st_mode);
}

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

}  // namespace

UsageLogImportService::UsageLogImportService(UsageHistoryStore& historyStore, Limits limits)
    : historyStore_(historyStore), limits_(limits) {}

UsageLogImportService::~UsageLogImportService() = default;

UsageLogImportResult UsageLogImportService::importLogs(const std::vector<std::filesystem::path>& roots,
                                                       UsageLogImportCheckpointStore& checkpointStore) {
    IncrementalImportTotals run = IncrementalImportTotals::emptyRun();
    try {
        for (const auto& root : roots) {
            importRoot(root, checkpointStore, run);
        }
    } catch (const HistoryStoreError& failure) {
        // The store, not a log file, failed: the run ends here. What earlier files stored is
        // kept, with their checkpoints, when it can still be made durable.
        try {
            historyStore_.makeDurable();
            checkpointStore.save();
        } catch (const HistoryStoreError&) {
        }
        throw UsageLogImportError::databaseUnavailable(failure.what());
    }
    // The checkpoints about to be saved point past this run's events: those must be on disk
    // first, or a power cut could leave positions past events that were never kept.
    try {
        historyStore_.makeDurable();
    } catch (const HistoryStoreError& failure) {
        throw UsageLogImportError::databaseUnavailable(failure.what());
    }
    const bool saved = checkpointStore.save();
    if (run.filesScanned < 1) throw UsageLogImportError::noReadableFiles();
    UsageLogImportResult result = UsageLogImportResult::fromTotals(run);
    result.checkpointsSaved = saved;
    return result;
}

void UsageLogImportService::importRoot(const std::filesystem::path& root,
                                       UsageLogImportCheckpointStore& checkpointStore, IncrementalImportTotals& run) {
    struct stat attributes {};
    if (::stat(root.c_str(), &attributes) != 0) {
        run.skippedFiles += 1;
        return;
    }
    if (!S_ISDIR(attributes.st_mode)) {
        const std::string name = root.filename().string();
        if (isLogFileName(name)) importWithinRun(root, name, AT_FDCWD, checkpointStore, run);
        return;
    }

    // Depth first, in the file system's own order. Hidden entries are skipped, links to
    // folders are not followed, and a folder that cannot be read is passed over.
    DirectoryStream top(root);
    if (!top.isOpen()) {
        run.skippedFiles += 1;
        return;
    }
    struct Pending {
        std::filesystem::path folder;
        std::string relative;  // "" for the root, else "a/b/"
    };
    std::vector<Pending> pending;
    auto walk = [&](DirectoryStream& stream, const std::filesystem::path& folder, const std::string& relative) {
        while (const dirent* entry = stream.next()) {
            const std::string_view name = entry->d_name;
            if (name.empty() || name.front() == '.') continue;
            if (isLogFileName(name)) {
                importWithinRun(folder / name, relative + std::string(name), stream.fd(), checkpointStore, run);
            }
            if (isFolderEntry(folder, *entry)) {
                pending.push_back({folder / name, relative + std::string(name) + "/"});
            }
        }
    };
    walk(top, root, "");
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        DirectoryStream stream(next.folder);
        if (stream.isOpen()) {
            walk(stream, next.folder, next.relative);
        } else {
            run.skippedFiles = saturatingAdd(run.skippedFiles, 1);
        }
    }
}

void UsageLogImportService::importWithinRun(const std::filesystem::path& file, const std::string& fileName,
                                            int directoryFd, UsageLogImportCheckpointStore& checkpointStore,
                                            IncrementalImportTotals& run) {
    try {
        const FileSnapshot snapshot =
            directoryFd == AT_FDCWD ? fileSnapshot(file) : tallio::fileSnapshot(directoryFd, file.filename().c_str());
        run += importFile(file, fileName, snapshot, checkpointStore);
    } catch (const HistoryStoreError&) {
        throw;  // ends the run
    } catch (const std::exception&) {
        run.filesScanned = saturatingAdd(run.filesScanned, 1);
        run.skippedFiles = saturatingAdd(run.skippedFiles, 1);
    }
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
        if (lowercased(file.extension().string()) == ".json") {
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
    if (checkpoint && checkpoint->byteOffset == snapshot.size) return totals;

    std::vector<ImportedUsageEvent> events;
    {
        const std::string bytes = readDocument(file, fileName);
        events = parser_.parseDocument(bytes, fileName);
    }
    if (!events.empty()) {
        addBatch(totals, static_cast<int64_t>(events.size()), historyStore_.recordImportedEvents(events));
    }
    checkpointStore.setCheckpoint(checkpointFor(snapshot, snapshot.size), file);
    return totals;
}

std::string UsageLogImportService::readDocument(const std::filesystem::path& file, const std::string& fileName) const {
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
            throwErrno(errno, "Cannot read " + file.string());
        }
        if (got == 0) break;
        length += static_cast<size_t>(got);
    }
    if (length > limit) throw UsageLogImportError::fileTooLarge(fileName);
    bytes.resize(length);
    return bytes;
}

namespace {

// Parses each complete line, gathers the events in batches and writes every full batch,
// setting the file's checkpoint after each write.
class LineImport final : public LineConsumer {
public:
    LineImport(SessionLogParser& parser, UsageHistoryStore& store, UsageLogImportCheckpointStore& checkpoints,
               const std::filesystem::path& file, int fd, const std::string& fileName, const FileSnapshot& snapshot,
               const std::optional<UsageLogImportCheckpoint>& checkpoint, size_t batchSize)
        : fd_(fd),
          parser_(parser),
          store_(store),
          checkpoints_(checkpoints),
          file_(file),
          fileName_(fileName),
          snapshot_(snapshot),
          state_(CodexParserState::fromCheckpoint(checkpoint)),
          batchSize_(batchSize) {
        batch_.reserve(batchSize_);
    }

    void line(std::string_view bytes, uint64_t consumedPosition) override {
        IncrementalLineResult result = parser_.parseIncrementalLinePadded(bytes, state_, fileName_);
        switch (result.kind) {
            case IncrementalLineResult::Kind::event:
                batch_.push_back(std::move(*result.event));
                break;
            case IncrementalLineResult::Kind::ignored:
                break;
            case IncrementalLineResult::Kind::malformed:
                totals_.malformedLines += 1;
                break;
        }
        if (batch_.size() >= batchSize_) writeBatch(consumedPosition);
    }

    void oversizedLine(uint64_t) override { totals_.oversizedLines += 1; }

    void finish(uint64_t consumedPosition) {
        if (!batch_.empty()) {
            writeBatch(consumedPosition);
        } else {
            setCheckpoint(consumedPosition);
        }
    }

    IncrementalImportTotals& totals() { return totals_; }

private:
    void writeBatch(uint64_t consumedPosition) {
        addBatch(totals_, static_cast<int64_t>(batch_.size()), store_.recordImportedEvents(batch_));
        batch_.clear();
        setCheckpoint(consumedPosition);
    }

    void setCheckpoint(uint64_t consumedPosition) {
        UsageLogImportCheckpoint checkpoint = checkpointFor(snapshot_, consumedPosition);
        state_.storeInto(checkpoint);
        checkpoint.precedingBytesHash = precedingBytesHash(fd_, consumedPosition);
        checkpoints_.setCheckpoint(checkpoint, file_);
    }

    int fd_;
    SessionLogParser& parser_;
    UsageHistoryStore& store_;
    UsageLogImportCheckpointStore& checkpoints_;
    const std::filesystem::path& file_;
    const std::string& fileName_;
    const FileSnapshot& snapshot_;
    CodexParserState state_;
    size_t batchSize_;
    std::vector<ImportedUsageEvent> batch_;
    IncrementalImportTotals totals_ = IncrementalImportTotals::emptyFile();
};

}  // namespace

UsageLogImportService::IncrementalImportTotals UsageLogImportService::importIncrementally(
    const std::filesystem::path& file, const std::string& fileName, const FileSnapshot& snapshot,
    const std::optional<UsageLogImportCheckpoint>& checkpoint, UsageLogImportCheckpointStore& checkpointStore) {
    uint64_t start = checkpoint ? checkpoint->byteOffset : 0;
    if (start >= snapshot.size) return IncrementalImportTotals::emptyFile();

    ReadOnlyFile handle(file);
    std::optional<UsageLogImportCheckpoint> resumeFrom = checkpoint;
    if (resumeFrom && resumeFrom->precedingBytesHash &&
        precedingBytesHash(handle.fd(), start) != resumeFrom->precedingBytesHash) {
        // Emptied and written again: the bytes before the offset are not the ones read.
        resumeFrom.reset();
        start = 0;
    }
    LineImport lines(parser_, historyStore_, checkpointStore, file, handle.fd(), fileName, snapshot, resumeFrom,
                     positiveSize(limits_.eventBatchSize));
    IncrementalLineReader reader(positiveSize(limits_.streamChunkBytes),
                                 static_cast<size_t>(std::max<int64_t>(limits_.maximumJSONLineBytes, 0)));
    const uint64_t consumed = reader.read(handle.fd(), start, lines);
    lines.finish(consumed);
    return std::move(lines.totals());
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
