#include "history/UsageLogImportService.h"

#include "history/HistoryValues.h"
#include "history/IncrementalLineReader.h"
#include "history/OrderedWorkPool.h"
#include "history/UsageHistoryStore.h"
#include "model/CompanionFormatting.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace tallio {

static_assert(IncrementalLineReader::linePadding >= SessionLogParser::linePadding);

namespace {

// Whether `text` ends with `suffix` (lower case) in any letter case. The walk asks it of
// every name it meets, so it compares in place.
bool endsWithAnyCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        const auto c = static_cast<unsigned char>(tail[i]);
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != static_cast<unsigned char>(suffix[i])) return false;
    }
    return true;
}

// The names the import reads: line logs and whole documents, in any letter case.
bool isLogFileName(std::string_view name) {
    return endsWithAnyCase(name, ".jsonl") || endsWithAnyCase(name, ".ndjson") || endsWithAnyCase(name, ".json");
}

// Whole JSON documents are read at once; every other log name is read line by line. A name
// met inside a folder never starts with a dot, so its last dot starts its extension.
bool isDocumentName(std::string_view name) { return endsWithAnyCase(name, ".json"); }
bool isDocumentFile(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    return extension.size() == 5 && endsWithAnyCase(extension, ".json");
}

// Whether a file holds nothing to read past `start`, the checkpoint a read would resume
// from (null when it reads from the beginning): a document is read again whole unless its
// checkpoint covers exactly its size; a line log only when it grew past the position.
bool nothingToRead(bool document, const UsageLogImportCheckpoint* start, const FileSnapshot& snapshot) {
    if (document) return start && start->byteOffset == snapshot.size;
    return (start ? start->byteOffset : 0) >= snapshot.size;
}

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

// The first 16 hex digits of a checkpoint key as a number.
uint64_t keyPrefix(std::string_view key) {
    uint64_t value = 0;
    for (size_t i = 0; i < 16 && i < key.size(); ++i) {
        const char c = key[i];
        value = value << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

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

std::string UsageLogImportService::WalkedFile::pathText() const {
    if (rootFile) return rootFile->native();
    std::string text = folder.native();
    text += '/';
    text += name;
    return text;
}

UsageLogImportService::UsageLogImportService(UsageHistoryStore& historyStore, Limits limits)
    : historyStore_(historyStore), limits_(limits), importThreads_(availableProcessors()) {}

size_t UsageLogImportService::availableProcessors() {
    // The processors this process may run on (a `taskset` narrows them), at least one. Four
    // parsing threads keep the one writer busy most of a run; each holds about 3 MiB of
    // buffers, and a fifth made a 4 GB import only a twenty-fifth faster.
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

UsageLogImportResult UsageLogImportService::importLogs(const std::vector<std::filesystem::path>& roots,
                                                       UsageLogImportCheckpointStore& checkpointStore) {
    IncrementalImportTotals run = IncrementalImportTotals::emptyRun();
    bool poolRead = false;  // the parsing threads read files (a rescan of unchanged files reads none)
    // Batches are written in groups, one transaction each; a checkpoint set for a batch of
    // a group that is then lost goes back to what it was.
    // From a built value: clang rules on whether WriteGroup can be made from nothing while the
    // class holding it is still incomplete, and says no.
    group_.emplace(WriteGroup{});
    struct EndGroup {
        std::optional<WriteGroup>& group;
        ~EndGroup() { group.reset(); }
    } endGroup{group_};
    try {
        if (importThreads_ > 1) {
            poolRead = importWithPool(roots, checkpointStore, run) > 0;
        } else {
            importInOrder(roots, checkpointStore, run);
        }
        commitGroup(checkpointStore);
    } catch (const HistoryStoreError& failure) {
        // The store, not a log file, failed: the run ends here. What earlier batches stored is
        // kept, with their checkpoints, when it can still be committed and made durable; a
        // group that cannot be committed takes its checkpoints back with it.
        try {
            commitGroup(checkpointStore);
        } catch (const HistoryStoreError&) {
        }
        try {
            historyStore_.makeDurable();
            checkpointStore.save();
        } catch (const HistoryStoreError&) {
        }
        throw UsageLogImportError::databaseUnavailable(failure.what(), failure.sqliteResultCode());
    }
    // The checkpoints about to be saved point past this run's events: those must be on disk
    // first, or a power cut could leave positions past events that were never kept. They
    // no longer change, so a run with threads to spare encodes them meanwhile.
    std::future<UsageLogImportCheckpointStore::PreparedSave> prepared;
    if (poolRead) {
        prepared = std::async(std::launch::async, [&checkpointStore] { return checkpointStore.prepareSave(); });
    }
    try {
        historyStore_.makeDurable();
    } catch (const HistoryStoreError& failure) {
        if (prepared.valid()) prepared.wait();
        throw UsageLogImportError::databaseUnavailable(failure.what(), failure.sqliteResultCode());
    }
    const bool saved = checkpointStore.save(prepared.valid() ? prepared.get() : checkpointStore.prepareSave());
    if (run.filesScanned < 1) throw UsageLogImportError::noReadableFiles();
    UsageLogImportResult result = UsageLogImportResult::fromTotals(run);
    result.checkpointsSaved = saved;
    return result;
}

void UsageLogImportService::walkRoot(const std::filesystem::path& root, const FileVisitor& visit,
                                     IncrementalImportTotals& run) {
    struct stat attributes {};
    if (::stat(root.c_str(), &attributes) != 0) {
        run.skippedFiles = saturatingAdd(run.skippedFiles, 1);
        return;
    }
    if (!S_ISDIR(attributes.st_mode)) {
        const std::string name = root.filename().string();
        if (isLogFileName(name)) visit(WalkedFile{&root, root, name, std::string(), AT_FDCWD});
        return;
    }

    // Depth first, in the file system's own order. Hidden entries are skipped, links to
    // folders are not followed, and a folder that cannot be read is passed over.
    DirectoryStream top(root);
    if (!top.isOpen()) {
        run.skippedFiles = saturatingAdd(run.skippedFiles, 1);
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
            if (isLogFileName(name)) visit(WalkedFile{nullptr, folder, name, relative, stream.fd()});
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

std::optional<FileSnapshot> UsageLogImportService::snapshotInWalk(const WalkedFile& file) {
    try {
        return file.rootFile ? tallio::fileSnapshot(*file.rootFile)
                             : tallio::fileSnapshot(file.directoryFd, file.name.data());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void UsageLogImportService::countSkippedFile(IncrementalImportTotals& run) {
    run.filesScanned = saturatingAdd(run.filesScanned, 1);
    run.skippedFiles = saturatingAdd(run.skippedFiles, 1);
}

void UsageLogImportService::importInOrder(const std::vector<std::filesystem::path>& roots,
                                          UsageLogImportCheckpointStore& checkpointStore,
                                          IncrementalImportTotals& run) {
    const FileVisitor visit = [&](const WalkedFile& file) {
        importWithinRun(file.path(), file.fileName(), snapshotInWalk(file), checkpointStore, run);
    };
    for (const auto& root : roots) walkRoot(root, visit, run);
}

namespace {

// One file met by the walk of a run with a pool, and what the run does with it.
struct FileTask {
    enum class Kind {
        failed,     // its attributes cannot be read, or it is not a regular file: skipped
        unchanged,  // nothing to read since its checkpoint
        parsed,     // read and parsed by the pool, stored by the writer
        inOrder,    // met a second time in this run: imported by the writer when its turn comes
    };
    std::string file;  // the path as text
    std::string fileName;
    std::string key;  // the file's checkpoint key
    std::optional<FileSnapshot> snapshot;
    // The checkpoint before this run and the one the read starts from; held apart, and
    // only for a file that has one, since a first import walks thousands of files that
    // have none.
    struct Checkpoints {
        std::optional<UsageLogImportCheckpoint> stored;
        std::optional<UsageLogImportCheckpoint> start;
    };
    std::unique_ptr<Checkpoints> checkpoints;
    Kind kind = Kind::failed;
    bool document = false;
};

// What a worker hands the writer: a batch, or the failure that ended the file's read.
struct WorkItem {
    std::optional<ParsedBatch> batch;
    std::exception_ptr failure;
};

// A worker's own parser and line reader, reused from file to file.
struct WorkerTools {
    SessionLogParser parser;
    std::unique_ptr<IncrementalLineReader> reader;
};

// Thrown inside a worker's read when the pool stopped, and inside the walk when the writer
// failed, to end them early.
struct PoolStopped {};

// The lock the checkpoint store is shared under, held; none when it is not shared.
std::unique_lock<std::mutex> lockIfShared(std::mutex* mutex) {
    return mutex ? std::unique_lock(*mutex) : std::unique_lock<std::mutex>();
}

}  // namespace

size_t UsageLogImportService::importWithPool(const std::vector<std::filesystem::path>& roots,
                                             UsageLogImportCheckpointStore& checkpointStore,
                                             IncrementalImportTotals& run) {
    // glibc raises its thresholds for returning memory when a large block is freed (a line
    // buffer grown for a long line, a parser's document), after which every parsing
    // thread's arena keeps several MiB it no longer uses. Fixed thresholds keep the
    // import's resident memory in step with what it holds.
    static std::once_flag allocatorSettled;
    std::call_once(allocatorSettled, [] {
        ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 512 * 1024);
    });
    // A thread of its own walks the roots: it takes each file's snapshot and its starting
    // checkpoint, in the order a run without a pool would meet them, and hands each file to
    // read to the pool at once, while this thread, the writer, stores what the pool parsed
    // from the first file on. Until the walk ends, the two share the checkpoint store under
    // `walkMutex`. The walk stays at most twice the pool's window ahead of the writer: the
    // pool could not start a file further ahead, and a first import of thousands of files
    // would otherwise hold every one's paths and key at once.
    constexpr size_t kWindow = 1024;
    std::deque<FileTask> tasks;           // the walked files the writer has not done; a task stays in place meanwhile
    std::vector<const FileTask*> parsed;  // the files the pool reads, in the pool's task order
    std::mutex walkMutex;                 // the tasks and `parsed` as they change, and the checkpoint store
    std::condition_variable walkedMore;   // the writer: a task was added, or the walk ended
    std::condition_variable walkRoom;     // the walk: the writer took a task, or the walk may go on regardless
    size_t walkedTasks = 0;               // the tasks the writer may take, counted from the first
    size_t doneTasks = 0;                 // the tasks the writer has taken off `tasks`
    bool walkEnded = false;
    bool walkWaits = false;                // for room
    bool walkUnbounded = false;            // the writer waits for the walk's end
    std::atomic<bool> walkStopped{false};  // the writer failed: the walk ends early
    std::exception_ptr walkFailure;
    IncrementalImportTotals walkTotals = IncrementalImportTotals::emptyRun();  // folders it could not read
    // The files met so far, by the first 64 bits of their keys: a file met twice (through
    // two roots) is imported in order when its turn comes; so would be one of two files
    // whose keys start alike, which is as correct, only not read ahead.
    std::unordered_set<uint64_t> seen;
    // The threads run up to kWindow files ahead of the writer, so that a run of small files
    // never leaves them waiting for the one file the writer needs. What they hold is bounded
    // by two batches per file and, in all, by the events of two full batches per thread: a
    // batch counts for its events (at least one), so many small files can wait where few
    // large batches could.
    const size_t threads = importThreads_;
    using Pool = OrderedWorkPool<WorkItem, std::unique_ptr<WorkerTools>>;
    Pool pool(
        Pool::AddedTasks{}, threads, kWindow, 2, 2 * threads * positiveSize(limits_.eventBatchSize),
        [this] {
            auto tools = std::make_unique<WorkerTools>();
            tools->reader = makeLineReader();
            return tools;
        },
        [&](std::unique_ptr<WorkerTools>& tools, size_t index, const auto& emit) {
            const FileTask& task = [&]() -> const FileTask& {
                std::lock_guard lock(walkMutex);
                return *parsed[index];
            }();
            try {
                if (task.document) {
                    emit(WorkItem{parseDocumentFile(task.file, task.fileName, *task.snapshot, tools->parser), {}});
                    return;
                }
                parseLines(task.file, task.fileName, *task.snapshot,
                           task.checkpoints ? task.checkpoints->start : std::nullopt, tools->parser, *tools->reader,
                           [&](ParsedBatch&& batch) {
                               if (!emit(WorkItem{std::move(batch), {}})) throw PoolStopped{};
                           });
            } catch (const PoolStopped&) {
            } catch (...) {
                emit(WorkItem{std::nullopt, std::current_exception()});
            }
        },
        [](const WorkItem& item) { return item.batch ? item.batch->events.size() : 0; });

    // The walk hands its files over, and the writer takes them, up to kHandOff at a time, so
    // that a rescan of thousands of unchanged files takes the lock and wakes a thread once per
    // many. The first hand-overs are smaller (1, 2, 4 files ...), so that the threads and the
    // writer start on the first file at once.
    constexpr size_t kHandOff = 64;
    size_t handOffSize = 1;
    struct Found {
        FileTask task;
        std::optional<FileSnapshot> snapshot;
        std::string path;
        std::string fileName;
        std::string key;
        bool lookUp = false;  // a file to read, unless its checkpoint says there is nothing new
        bool document = false;
    };
    std::vector<Found> found;  // the walk's files not handed over yet
    found.reserve(kHandOff);
    // In one hold of the lock: the checkpoints are looked up while the writer sets no other,
    // and the pool gets each file to read before the writer may ask the pool for it.
    const auto handOver = [&] {
        std::unique_lock lock(walkMutex);
        if (tasks.size() >= 2 * kWindow) {
            walkWaits = true;
            walkRoom.wait(lock, [&] { return tasks.size() < 2 * kWindow || walkUnbounded || walkStopped; });
            walkWaits = false;
        }
        if (walkStopped) throw PoolStopped{};
        const bool writerWaits = walkedTasks == doneTasks;
        for (Found& file : found) {
            FileTask& task = file.task;
            if (file.lookUp) {
                const UsageLogImportCheckpoint* stored = checkpointStore.findCheckpointForKey(file.key);
                const UsageLogImportCheckpoint* start =
                    stored && !checkpointIsStale(*stored, *file.snapshot) ? stored : nullptr;
                if (nothingToRead(file.document, start, *file.snapshot)) {
                    task.kind = FileTask::Kind::unchanged;
                } else {
                    task.kind = FileTask::Kind::parsed;
                    task.document = file.document;
                    if (stored) {
                        task.checkpoints = std::make_unique<FileTask::Checkpoints>();
                        task.checkpoints->stored = *stored;
                        if (start) task.checkpoints->start = *start;
                    }
                }
            }
            // An unchanged file, most of a rescan, keeps nothing but its kind.
            if (task.kind != FileTask::Kind::unchanged) {
                task.file = std::move(file.path);
                task.fileName = std::move(file.fileName);
                task.snapshot = std::move(file.snapshot);
                task.key = std::move(file.key);
            }
            FileTask& added = tasks.emplace_back(std::move(task));
            if (added.kind == FileTask::Kind::parsed) {
                parsed.push_back(&added);
                pool.addTask();  // the threads start on it while the walk goes on
            }
        }
        walkedTasks += found.size();
        found.clear();
        handOffSize = std::min(2 * handOffSize, kHandOff);
        lock.unlock();
        if (writerWaits) walkedMore.notify_one();
    };
    const FileVisitor visit = [&](const WalkedFile& file) {
        if (walkStopped.load(std::memory_order_relaxed)) throw PoolStopped{};
        Found& next = found.emplace_back();
        next.snapshot = snapshotInWalk(file);
        next.path = file.pathText();
        next.fileName = file.fileName();
        if (next.snapshot && next.snapshot->isRegularFile) {
            next.key = UsageLogImportCheckpointStore::fileKeyOfText(next.path);
            next.lookUp = seen.insert(keyPrefix(next.key)).second;
            if (!next.lookUp) next.task.kind = FileTask::Kind::inOrder;
        }
        next.document = file.rootFile ? isDocumentFile(*file.rootFile) : isDocumentName(file.name);
        if (found.size() == handOffSize) handOver();
    };
    std::thread walker([&] {
        try {
            for (const auto& root : roots) walkRoot(root, visit, walkTotals);
            handOver();
        } catch (const PoolStopped&) {
        } catch (...) {
            walkFailure = std::current_exception();
        }
        std::unordered_set<uint64_t>().swap(seen);  // only the walk needs it
        pool.closeTasks();
        {
            std::lock_guard lock(walkMutex);
            walkEnded = true;
        }
        walkedMore.notify_one();
    });
    // Waits for the walk to end (`stop` ends it early); the checkpoint store is this
    // thread's alone again afterwards. The writer never leaves before.
    checkpointLock_ = &walkMutex;
    const auto endWalk = [&](bool stop) {
        if (!walker.joinable()) return;
        {
            std::lock_guard lock(walkMutex);
            walkUnbounded = true;
            if (stop) walkStopped = true;
        }
        walkRoom.notify_one();
        walker.join();
        checkpointLock_ = nullptr;
    };
    struct WalkEnd {
        const decltype(endWalk)& end;
        ~WalkEnd() { end(true); }
    } walkEnd{endWalk};

    // The writer: every file in walk order, every batch in file order, as a run without a
    // pool stores them.
    size_t nextParsed = 0;
    std::vector<FileTask*> taken;  // the tasks the writer took, done once it takes more
    for (;;) {
        bool roomMade = false;
        {
            std::unique_lock lock(walkMutex);
            // Done: their paths and checkpoints need not stay until the run ends.
            for (size_t i = 0; i < taken.size(); ++i) tasks.pop_front();
            doneTasks += taken.size();
            roomMade = walkWaits && !taken.empty();
            taken.clear();
            walkedMore.wait(lock, [&] { return walkedTasks > doneTasks || walkEnded; });
            for (size_t i = 0; i < walkedTasks - doneTasks && i < kHandOff; ++i) taken.push_back(&tasks[i]);
        }
        if (roomMade) walkRoom.notify_one();
        if (taken.empty()) break;
        for (FileTask* taskInWalk : taken) {
            FileTask& task = *taskInWalk;
            switch (task.kind) {
                case FileTask::Kind::failed:
                    countSkippedFile(run);
                    break;
                case FileTask::Kind::unchanged:
                    run += IncrementalImportTotals::emptyFile();
                    break;
                case FileTask::Kind::inOrder:
                    // Rare (a file reached through two roots): it waits for the walk to end,
                    // after which the checkpoint store needs no lock.
                    endWalk(false);
                    importWithinRun(std::filesystem::path(task.file), task.fileName, task.snapshot, checkpointStore,
                                    run);
                    break;
                case FileTask::Kind::parsed: {
                    IncrementalImportTotals totals = IncrementalImportTotals::emptyFile();
                    bool failed = false;
                    try {
                        while (std::optional<WorkItem> item = pool.next(nextParsed)) {
                            if (item->failure) {
                                failed = true;
                            } else {
                                storeBatch(*item->batch, task.key, checkpointStore, totals);
                            }
                        }
                    } catch (const HistoryStoreError&) {
                        pool.stop();
                        endWalk(true);
                        checkpointStore.restoreCheckpointForKey(
                            task.checkpoints ? task.checkpoints->stored : std::nullopt, task.key);
                        throw;
                    }
                    ++nextParsed;
                    if (failed) {
                        countSkippedFile(run);
                    } else {
                        run += totals;
                    }
                    break;
                }
            }
        }
    }
    endWalk(false);
    if (walkFailure) std::rethrow_exception(walkFailure);
    run += walkTotals;
    return nextParsed;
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
    if (group_) {
        historyStore_.beginBatchGroup();
        // Only a file's first batch in the group needs its checkpoint kept: a file's batches
        // come one after another, and the group gives each file back what it had before.
        if (group_->replaced.empty() || group_->replaced.back().first != fileKey) {
            const auto lock = lockIfShared(checkpointLock_);
            const UsageLogImportCheckpoint* before = checkpointStore.findCheckpointForKey(fileKey);
            group_->replaced.emplace_back(
                fileKey, before ? std::make_unique<UsageLogImportCheckpoint>(*before) : nullptr);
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
    LineBatcher lines(parser, handle.fd(), fileName, snapshot, resumeFrom, positiveSize(limits_.eventBatchSize), sink);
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
    const auto reader = makeLineReader();
    const std::string key = UsageLogImportCheckpointStore::fileKey(file);
    parseLines(file.native(), fileName, snapshot, checkpoint, parser_, *reader,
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
