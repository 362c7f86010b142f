#include "history/PooledImportRun.h"

#include "history/HandedBackValues.h"
#include "history/HistoryStoreError.h"
#include "history/IncrementalLineReader.h"
#include "history/LogTreeWalk.h"
#include "history/OrderedWorkPool.h"
#include "history/UsageLogImportService.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

namespace tallio {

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

// A file the walk met and has not handed over yet.
struct FoundFile {
    FileTask task;
    std::optional<FileSnapshot> snapshot;
    std::string path;
    std::string fileName;
    std::string key;
    bool lookUp = false;  // a file to read, unless its checkpoint says there is nothing new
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

// The first 16 hex digits of a checkpoint key as a number.
uint64_t keyPrefix(std::string_view key) {
    uint64_t value = 0;
    for (size_t i = 0; i < 16 && i < key.size(); ++i) {
        const char c = key[i];
        value = value << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

}  // namespace

// A thread of its own walks the roots: it takes each file's snapshot and its starting
// checkpoint, in the order a run without a pool would meet them, and hands each file to
// read to the pool at once, while the calling thread, the writer, stores what the pool parsed
// from the first file on. Until the walk ends, the two share the checkpoint store under
// `walkMutex_`. The walk stays at most twice the pool's window ahead of the writer: the
// pool could not start a file further ahead, and a first import of thousands of files
// would otherwise hold every one's paths and key at once.
class PooledImportRun final {
public:
    PooledImportRun(UsageLogImportService& service, UsageLogImportCheckpointStore& checkpointStore);
    // Ends the walk early when the run did not get to its end.
    ~PooledImportRun() { endWalk(true); }
    PooledImportRun(const PooledImportRun&) = delete;
    PooledImportRun& operator=(const PooledImportRun&) = delete;

    // Returns how many files the parsing threads read.
    size_t execute(const std::vector<std::filesystem::path>& roots, IncrementalImportTotals& run);

private:
    using Pool = OrderedWorkPool<WorkItem, std::unique_ptr<WorkerTools>>;

    // The threads run up to kWindow files ahead of the writer, so that a run of small files
    // never leaves them waiting for the one file the writer needs.
    static constexpr size_t kWindow = 1024;
    // The walk hands its files over, and the writer takes them, up to kHandOff at a time, so
    // that a rescan of thousands of unchanged files takes the lock and wakes a thread once per
    // many. The first hand-overs are smaller (1, 2, 4 files ...), so that the threads and the
    // writer start on the first file at once.
    static constexpr size_t kHandOff = 64;

    // A worker's read of the `index`th file the pool got, each batch handed to `emit`.
    void parseFile(WorkerTools& tools, size_t index, const Pool::Emit& emit);

    // The walk's thread: every root in order, then what is left to hand over.
    void walk(const std::vector<std::filesystem::path>& roots);
    void visit(const WalkedFile& file);
    // In one hold of the lock: the checkpoints are looked up while the writer sets no other,
    // and the pool gets each file to read before the writer may ask the pool for it.
    void handOver();
    // Waits for the walk to end (`stop` ends it early); the checkpoint store is the writer's
    // alone again afterwards. The writer never leaves before.
    void endWalk(bool stop);

    // The writer: gives back the tasks it took last (done: their paths and checkpoints need
    // not stay until the run ends) and waits for the next, up to kHandOff; none once the walk
    // ended and every task is done.
    bool takeTasks(std::vector<FileTask*>& taken);
    void storeTask(FileTask& task, IncrementalImportTotals& run);
    void storeParsed(FileTask& task, IncrementalImportTotals& run);

    UsageLogImportService& service_;
    UsageLogImportCheckpointStore& checkpointStore_;

    std::deque<FileTask> tasks_;           // the walked files the writer has not done; a task stays in place meanwhile
    std::vector<const FileTask*> parsed_;  // the files the pool reads, in the pool's task order
    std::mutex walkMutex_;                 // the tasks and `parsed_` as they change, and the checkpoint store
    std::condition_variable walkedMore_;   // the writer: a task was added, or the walk ended
    std::condition_variable walkRoom_;     // the walk: the writer took a task, or the walk may go on regardless
    size_t walkedTasks_ = 0;               // the tasks the writer may take, counted from the first
    size_t doneTasks_ = 0;                 // the tasks the writer has taken off `tasks_`
    bool walkEnded_ = false;
    bool walkWaits_ = false;                // for room
    bool walkUnbounded_ = false;            // the writer waits for the walk's end
    std::atomic<bool> walkStopped_{false};  // the writer failed: the walk ends early
    std::exception_ptr walkFailure_;
    IncrementalImportTotals walkTotals_ = IncrementalImportTotals::emptyRun();  // folders it could not read
    // The files met so far, by the first 64 bits of their keys: a file met twice (through
    // two roots) is imported in order when its turn comes; so would be one of two files
    // whose keys start alike, which is as correct, only not read ahead.
    std::unordered_set<uint64_t> seen_;
    // The batches the writer stored, freed by the threads between batches of their own while
    // the writer goes on to the next; a few wait at most.
    HandedBackValues<std::vector<ImportedUsageEvent>> storedBatches_;
    // What the threads hold is bounded by two batches per file and, in all, by the events of
    // two full batches per thread: a batch counts for its events (at least one), so many
    // small files can wait where few large batches could.
    Pool pool_;

    size_t handOffSize_ = 1;
    std::vector<FoundFile> found_;  // the walk's files not handed over yet
    std::thread walker_;

    size_t nextParsed_ = 0;  // the files of the pool the writer stored
};

PooledImportRun::PooledImportRun(UsageLogImportService& service, UsageLogImportCheckpointStore& checkpointStore)
    : service_(service),
      checkpointStore_(checkpointStore),
      storedBatches_(2 * service.importThreads_),
      pool_(
          Pool::AddedTasks{}, service.importThreads_, kWindow, 2, 2 * service.importThreads_ * service.eventBatchSize(),
          [&service] {
              auto tools = std::make_unique<WorkerTools>();
              tools->reader = service.makeLineReader();
              return tools;
          },
          [this](std::unique_ptr<WorkerTools>& tools, size_t index, const Pool::Emit& emit) {
              parseFile(*tools, index, emit);
          },
          [](const WorkItem& item) { return item.batch ? item.batch->events.size() : 0; }) {
    found_.reserve(kHandOff);
}

void PooledImportRun::parseFile(WorkerTools& tools, size_t index, const Pool::Emit& emit) {
    const FileTask& task = [&]() -> const FileTask& {
        std::lock_guard lock(walkMutex_);
        return *parsed_[index];
    }();
    storedBatches_.releaseWaiting();
    try {
        if (task.document) {
            emit(WorkItem{service_.parseDocumentFile(task.file, task.fileName, *task.snapshot, tools.parser), {}});
            return;
        }
        service_.parseLines(task.file, task.fileName, *task.snapshot,
                            task.checkpoints ? task.checkpoints->start : std::nullopt, tools.parser, *tools.reader,
                            [&](ParsedBatch&& batch) {
                                storedBatches_.releaseWaiting();
                                if (!emit(WorkItem{std::move(batch), {}})) throw PoolStopped{};
                            });
    } catch (const PoolStopped&) {
    } catch (...) {
        emit(WorkItem{std::nullopt, std::current_exception()});
    }
}

void PooledImportRun::walk(const std::vector<std::filesystem::path>& roots) {
    try {
        const WalkedFileVisitor visitor = [this](const WalkedFile& file) { visit(file); };
        for (const auto& root : roots) walkLogRoot(root, visitor, walkTotals_);
        handOver();
    } catch (const PoolStopped&) {
    } catch (...) {
        walkFailure_ = std::current_exception();
    }
    std::unordered_set<uint64_t>().swap(seen_);  // only the walk needs it
    pool_.closeTasks();
    {
        std::lock_guard lock(walkMutex_);
        walkEnded_ = true;
    }
    walkedMore_.notify_one();
}

void PooledImportRun::visit(const WalkedFile& file) {
    if (walkStopped_.load(std::memory_order_relaxed)) throw PoolStopped{};
    FoundFile& next = found_.emplace_back();
    next.snapshot = snapshotInWalk(file);
    next.path = file.pathText();
    next.fileName = file.fileName();
    if (next.snapshot && next.snapshot->isRegularFile) {
        next.key = UsageLogImportCheckpointStore::fileKeyOfText(next.path);
        next.lookUp = seen_.insert(keyPrefix(next.key)).second;
        if (!next.lookUp) next.task.kind = FileTask::Kind::inOrder;
    }
    next.document = file.rootFile ? isDocumentFile(*file.rootFile) : isDocumentName(file.name);
    if (found_.size() == handOffSize_) handOver();
}

void PooledImportRun::handOver() {
    std::unique_lock lock(walkMutex_);
    if (tasks_.size() >= 2 * kWindow) {
        walkWaits_ = true;
        walkRoom_.wait(lock, [&] { return tasks_.size() < 2 * kWindow || walkUnbounded_ || walkStopped_; });
        walkWaits_ = false;
    }
    if (walkStopped_) throw PoolStopped{};
    const bool writerWaits = walkedTasks_ == doneTasks_;
    for (FoundFile& file : found_) {
        FileTask& task = file.task;
        if (file.lookUp) {
            const UsageLogImportCheckpoint* stored = checkpointStore_.findCheckpointForKey(file.key);
            const UsageLogImportCheckpoint* start =
                stored && !checkpointIsStale(*stored, *file.snapshot) ? stored : nullptr;
            if (UsageLogImportService::nothingToRead(file.document, start, *file.snapshot)) {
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
        FileTask& added = tasks_.emplace_back(std::move(task));
        if (added.kind == FileTask::Kind::parsed) {
            parsed_.push_back(&added);
            pool_.addTask();  // the threads start on it while the walk goes on
        }
    }
    walkedTasks_ += found_.size();
    found_.clear();
    handOffSize_ = std::min(2 * handOffSize_, kHandOff);
    lock.unlock();
    if (writerWaits) walkedMore_.notify_one();
}

void PooledImportRun::endWalk(bool stop) {
    if (!walker_.joinable()) return;
    {
        std::lock_guard lock(walkMutex_);
        walkUnbounded_ = true;
        if (stop) walkStopped_ = true;
    }
    walkRoom_.notify_one();
    walker_.join();
    service_.checkpointLock_ = nullptr;
}

size_t PooledImportRun::execute(const std::vector<std::filesystem::path>& roots, IncrementalImportTotals& run) {
    walker_ = std::thread([this, &roots] { walk(roots); });
    service_.checkpointLock_ = &walkMutex_;
    // The writer: every file in walk order, every batch in file order, as a run without a
    // pool stores them.
    std::vector<FileTask*> taken;  // the tasks the writer took, done once it takes more
    while (takeTasks(taken)) {
        for (FileTask* task : taken) storeTask(*task, run);
    }
    endWalk(false);
    if (walkFailure_) std::rethrow_exception(walkFailure_);
    run += walkTotals_;
    return nextParsed_;
}

bool PooledImportRun::takeTasks(std::vector<FileTask*>& taken) {
    bool roomMade = false;
    {
        std::unique_lock lock(walkMutex_);
        for (size_t i = 0; i < taken.size(); ++i) tasks_.pop_front();
        doneTasks_ += taken.size();
        roomMade = walkWaits_ && !taken.empty();
        taken.clear();
        walkedMore_.wait(lock, [&] { return walkedTasks_ > doneTasks_ || walkEnded_; });
        for (size_t i = 0; i < walkedTasks_ - doneTasks_ && i < kHandOff; ++i) taken.push_back(&tasks_[i]);
    }
    if (roomMade) walkRoom_.notify_one();
    return !taken.empty();
}

void PooledImportRun::storeTask(FileTask& task, IncrementalImportTotals& run) {
    switch (task.kind) {
        case FileTask::Kind::failed:
            UsageLogImportService::countSkippedFile(run);
            break;
        case FileTask::Kind::unchanged:
            run += IncrementalImportTotals::emptyFile();
            break;
        case FileTask::Kind::inOrder:
            // Rare (a file reached through two roots): it waits for the walk to end, after
            // which the checkpoint store needs no lock.
            endWalk(false);
            service_.importWithinRun(std::filesystem::path(task.file), task.fileName, task.snapshot, checkpointStore_,
                                     run);
            break;
        case FileTask::Kind::parsed:
            storeParsed(task, run);
            break;
    }
}

void PooledImportRun::storeParsed(FileTask& task, IncrementalImportTotals& run) {
    IncrementalImportTotals totals = IncrementalImportTotals::emptyFile();
    bool failed = false;
    try {
        while (std::optional<WorkItem> item = pool_.next(nextParsed_)) {
            if (item->failure) {
                failed = true;
            } else {
                service_.storeBatch(*item->batch, task.key, checkpointStore_, totals);
                storedBatches_.handOver(std::move(item->batch->events));
            }
        }
    } catch (const HistoryStoreError&) {
        pool_.stop();
        endWalk(true);
        checkpointStore_.restoreCheckpointForKey(task.checkpoints ? task.checkpoints->stored : std::nullopt, task.key);
        throw;
    }
    ++nextParsed_;
    if (failed) {
        UsageLogImportService::countSkippedFile(run);
    } else {
        run += totals;
    }
}

size_t importWithPool(UsageLogImportService& service, const std::vector<std::filesystem::path>& roots,
                      UsageLogImportCheckpointStore& checkpointStore, IncrementalImportTotals& run) {
    PooledImportRun pooled(service, checkpointStore);
    return pooled.execute(roots, run);
}

}  // namespace tallio
