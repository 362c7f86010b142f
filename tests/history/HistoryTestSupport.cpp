/*
 * Provides test helpers for a SQLite history store. One set reads a database file through SQLite
 * or the sqlite3 command. Another damages chosen pages of a file no connection holds open: it
 * finds them with the dbstat table and writes raw bytes at (page - 1) * page_size. A VFS layered
 * over the default one fakes a full disk, unopenable files and failing reads. Its setters change
 * one shared State while connections run, and its callbacks read that state on every call.
 * ScopedLoopDisk runs mkfs.ext4, losetup, blockdev and mount in order and keeps the first failure
 * in unavailable_.
 */
#include "HistoryTestSupport.h"

#include "history/SQLiteFileLayer.h"

#include <QProcess>

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

namespace tallio::test {

// Only the first row is stepped. A query with no row gives "", which callers cannot tell from an
// empty text value.
std::string queryText(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement select(db, sql);
    if (!select.executeStep()) return "";
    if (select.getColumn(0).isNull()) return "NULL";
    return select.getColumn(0).getString();
}

namespace {

// Runs `program`; the empty text when it succeeds, else what went wrong.
std::string run(const QString& program, const QStringList& arguments, std::string* output = nullptr) {
    QProcess process;
    process.start(program, arguments);
    // Waits at most 60 seconds; a program that cannot start or does not end in time gives
    // errorString's text.
    if (!process.waitForFinished(60000))
        return program.toStdString() + " did not run: " + process.errorString().toStdString();
    // Output is kept even when the program fails, trimmed of surrounding whitespace such as its
    // last newline.
    if (output != nullptr) *output = process.readAllStandardOutput().trimmed().toStdString();
    // A crash and a nonzero exit code both count as failure, reported with the trimmed standard
    // error.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return program.toStdString() + " failed: " + process.readAllStandardError().trimmed().toStdString();
    }
    return {};
}

}  // namespace

std::string integrityCheck(const std::filesystem::path& path) {
    std::string output;
    const std::string failure =
        run("sqlite3", {QString::fromStdString(path.string()), "PRAGMA integrity_check"}, &output);
    // When sqlite3 itself cannot run or exits with an error, the failure text comes back instead
    // of its output.
    return failure.empty() ? output : failure;
}

std::vector<std::string> tableRows(const std::filesystem::path& database, const std::string& table) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    // The table name goes into the SQL text as it stands, and the table needs an id column.
    SQLite::Statement query(db, "SELECT * FROM " + table + " ORDER BY id");
    std::vector<std::string> rows;
    while (query.executeStep()) {
        std::string row;
        // Every column, the last included, is followed by "|": a row (1, 'a') gives "1|a|".
        for (int i = 0; i < query.getColumnCount(); ++i) row += query.getColumn(i).getString() + "|";
        rows.push_back(std::move(row));
    }
    return rows;
}

int eventIndexCount(const std::filesystem::path& database) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    // Index entries whose names begin with sqlite_ are left out, so only named indexes count.
    return std::stoi(queryText(db,
                               "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                               "tbl_name = 'importedUsageEvent' AND name NOT LIKE 'sqlite_%'"));
}

void zeroHeader(const std::filesystem::path& path) {
    // Opening for reading and writing does not truncate, so only the first 100 bytes change.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (int i = 0; i < 100; ++i) file.put('\0');
}

namespace {

int64_t pageBytes(const std::filesystem::path& path) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    // Page numbers count from 1, so page n starts at (n - 1) times this size.
    return db.execAndGet("PRAGMA page_size").getInt64();
}

std::vector<int64_t> pagesOf(const std::filesystem::path& path, const std::string& object, const std::string& pageType,
                             const std::string& order) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    // The dbstat virtual table must be compiled into the SQLite library. `order` goes into the SQL
    // as text: "pageno" gives file order, and "path" gives the b-tree walk, which for a table's
    // leaves is rowid order.
    SQLite::Statement select(db, "SELECT pageno FROM dbstat WHERE name = ? AND pagetype = ? ORDER BY " + order);
    select.bind(1, object);
    select.bind(2, pageType);
    std::vector<int64_t> pages;
    while (select.executeStep()) pages.push_back(select.getColumn(0).getInt64());
    return pages;
}

}  // namespace

bool garblePage(const std::filesystem::path& path, const std::string& object, const std::string& pageType,
                unsigned seed, double at) {
    const std::vector<int64_t> pages = pagesOf(path, object, pageType, "pageno");
    if (pages.empty()) return false;
    // With 5 pages, at 0.5 gives 2.5, truncated to index 2, the middle one; at 1.0 gives 5,
    // clamped to 4, the last.
    const auto index = std::min(pages.size() - 1, static_cast<size_t>(at * static_cast<double>(pages.size())));
    garblePageNumber(path, pages[index], seed);
    return true;
}

std::vector<int64_t> leafPagesInRowidOrder(const std::filesystem::path& path, const std::string& object) {
    return pagesOf(path, object, "leaf", "path");
}

void garblePageNumber(const std::filesystem::path& path, int64_t page, unsigned seed) {
    // The page size is read through SQLite, so the file's header must still be readable when this
    // runs.
    const int64_t size = pageBytes(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // With 4096-byte pages, page 3 starts at 8192.
    file.seekp((page - 1) * size);
    // The same seed always writes the same bytes, so a damaged file can be made again.
    std::mt19937 random(seed);
    // Only the low byte of each 32-bit output is kept.
    for (int64_t i = 0; i < size; ++i) file.put(static_cast<char>(random()));
}

void reverseCellOrder(const std::filesystem::path& path, int64_t page) {
    const int64_t size = pageBytes(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes(static_cast<size_t>(size), '\0');
    file.seekg((page - 1) * size);
    file.read(bytes.data(), size);
    // A leaf page's header is 8 bytes: its cell count at 3, then the cells' offsets, two bytes
    // each, in key order.
    const size_t cells = static_cast<unsigned char>(bytes[3]) * 256u + static_cast<unsigned char>(bytes[4]);
    // Swaps pointer entries pairwise from both ends: with 5 cells, 0 with 4 and 1 with 3, leaving
    // 2. The cells' contents stay where they are; only their order in the pointer array changes.
    for (size_t i = 0; i < cells / 2; ++i) {
        std::swap(bytes[8 + 2 * i], bytes[8 + 2 * (cells - 1 - i)]);
        std::swap(bytes[9 + 2 * i], bytes[9 + 2 * (cells - 1 - i)]);
    }
    file.seekp((page - 1) * size);
    file.write(bytes.data(), size);
}

std::vector<int64_t> offsetsOnPages(const std::filesystem::path& path, const std::string& object,
                                    const std::string& text) {
    const int64_t size = pageBytes(path);
    std::vector<int64_t> pages = pagesOf(path, object, "leaf", "pageno");
    const std::vector<int64_t> more = pagesOf(path, object, "overflow", "pageno");
    // Leaf pages come first, then overflow pages, each in page order; the offsets follow that
    // order.
    pages.insert(pages.end(), more.begin(), more.end());
    std::ifstream file(path, std::ios::binary);
    std::vector<int64_t> offsets;
    for (const int64_t page : pages) {
        std::string bytes(static_cast<size_t>(size), '\0');
        file.seekg((page - 1) * size);
        file.read(bytes.data(), size);
        // Only the first occurrence on a page is found, and a text split across two pages is not
        // found at all.
        const size_t found = bytes.find(text);
        // The offset is absolute in the file: text at 100 on page 4 of 4096-byte pages gives
        // 12388.
        if (found != std::string::npos) offsets.push_back((page - 1) * size + static_cast<int64_t>(found));
    }
    return offsets;
}

bool replaceOnPage(const std::filesystem::path& path, const std::string& object, const std::string& text,
                   const std::string& replacement) {
    const std::vector<int64_t> offsets = offsetsOnPages(path, object, text);
    if (offsets.empty()) return false;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Only the first offset changes: the first leaf page holding the text, or else the first such
    // overflow page.
    file.seekp(offsets.front());
    // The replacement is written as it is, so one longer than `text` overwrites the bytes after
    // it.
    file.write(replacement.data(), static_cast<std::streamsize>(replacement.size()));
    // False when the write or the flush left the stream failed.
    return static_cast<bool>(file.flush());
}

// The VFS reaches this through pAppData, and each open file reaches it through its FillingData.
// The counters are atomic because reads and writes may come from other threads while a test
// changes them. Every countdown set to -1 never reaches zero.
struct ScopedFillingDisk::State {
    FileLayer layer;                   // over the system's own
    std::atomic<int> writesLeft{-1};   // writes until the disk is full; -1: never
    std::atomic<int> commitsLeft{-1};  // commit frames until the disk is full; -1: never
    std::atomic<bool> full{false};
    std::atomic<bool> refused{false};
    // A file that cannot be opened, or whose reads fail from some read on.
    std::string unopenable;
    std::string failing;
    // A status of zero or more is returned as SQLite's result; a negative one is a negated errno,
    // as systemReadError makes it.
    int readFailure = SQLITE_OK;
    // Reads of the failing file before failures begin: 1 means the next read fails.
    std::atomic<int> readsLeft{-1};
    std::atomic<int> failuresLeft{-1};  // of the reads from the count on, how many fail; -1: every one
    int64_t badFrom = 0;                // the bytes whose reads fail, when badTo is past badFrom
    int64_t badTo = 0;
    std::atomic<int> badReadsLeft{-1};  // how many of their reads fail; -1: every one
    // What is done before a read of a file, from a count of its reads on.
    std::string acting;
    // 1 means the action comes before the next read.
    std::atomic<int> readsUntilAction{-1};
    std::function<void()> action;
    bool systemReadsFailable = false;  // SQLite's own layer reads through the failable calls
};

namespace {

// What an open file of the disk knows of itself; the system's file follows it.
struct FillingData {
    // Set once at open from the name and flags, so changing a suffix later affects only files
    // opened afterwards.
    ScopedFillingDisk::State* state;
    bool log;      // a write-ahead log
    bool failing;  // its reads fail from the state's count on
    bool acting;   // the state's action comes before one of its reads
};
using FillingFile = LayeredFile<FillingData>;

FillingData& filling(sqlite3_file* file) { return FillingFile::of(file).data; }
sqlite3_file* system(sqlite3_file* file) { return FillingFile::below(file); }

// Counts `left` down; true when it reaches zero now.
bool countDown(std::atomic<int>& left) {
    // Decrements only a positive value, retrying when another thread changed it first, so exactly
    // one caller sees the step from 1 to 0. Starting from 2, the first call gives false, the
    // second true, and every later one false.
    int value = left.load();
    while (value > 0) {
        if (left.compare_exchange_weak(value, value - 1)) return value == 1;
    }
    return false;
}

// A frame header of the log (24 bytes) whose second word, the database size after the
// commit, is not zero marks its transaction committed.
bool isCommitFrame(const FillingData& file, const void* bytes, int size) {
    // Relies on SQLite writing each log frame header as its own 24-byte write, apart from the page
    // data that follows it.
    if (!file.log || size != 24) return false;
    const auto* b = static_cast<const unsigned char*>(bytes);
    // Bytes 4 to 7 hold the size as a big-endian number; any nonzero byte means a commit.
    return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int fillingWrite(sqlite3_file* file, const void* bytes, int size, sqlite3_int64 offset) {
    FillingData& f = filling(file);
    ScopedFillingDisk::State& state = *f.state;
    // Either countdown reaching zero makes the disk full, and it stays full until makeRoom.
    if (countDown(state.writesLeft)) state.full = true;
    // The commit countdown advances only on commit frames, because && stops at isCommitFrame.
    if (isCommitFrame(f, bytes, size) && countDown(state.commitsLeft)) state.full = true;
    if (state.full) {
        sqlite3_int64 length = 0;
        const int status = system(file)->pMethods->xFileSize(system(file), &length);
        if (status != SQLITE_OK) return status;
        // Only writes that end past the file's current end are refused: with an 8192-byte file, a
        // 4096-byte write at 4096 goes through, and one at 8192 fails.
        if (offset + size > length) {
            state.refused = true;
            return SQLITE_FULL;
        }
    }
    return system(file)->pMethods->xWrite(system(file), bytes, size, offset);
}

// The system's read calls, as SQLite's own layer makes them, and the errno the next one made on
// this thread fails with (0: none fails).
thread_local int failingSystemRead = 0;
using PreadCall = ssize_t (*)(int, void*, size_t, off_t);
using Pread64Call = ssize_t (*)(int, void*, size_t, off64_t);
using ReadCall = ssize_t (*)(int, void*, size_t);
// The saved originals that the failable replacements pass reads on to.
PreadCall systemPread = nullptr;
Pread64Call systemPread64 = nullptr;
ReadCall systemReadCall = nullptr;

template <typename Call, typename... Arguments>
ssize_t failableRead(Call call, Arguments... arguments) {
    // exchange clears the errno as it takes it, so only the first system read after it is set
    // fails. One SQLite read that makes several system reads fails on its first only.
    if (const int error = std::exchange(failingSystemRead, 0)) {
        errno = error;
        return -1;
    }
    return call(arguments...);
}

ssize_t failablePread(int fd, void* bytes, size_t size, off_t offset) {
    return failableRead(systemPread, fd, bytes, size, offset);
}
ssize_t failablePread64(int fd, void* bytes, size_t size, off64_t offset) {
    return failableRead(systemPread64, fd, bytes, size, offset);
}
ssize_t failableReadCall(int fd, void* bytes, size_t size) { return failableRead(systemReadCall, fd, bytes, size); }

// Puts the failable read calls in place of the system's in SQLite's own layer, once per disk.
void makeSystemReadsFailable(ScopedFillingDisk::State& state);

int failedRead(sqlite3_file* file, void* bytes, int size, sqlite3_int64 offset) {
    const int status = filling(file).state->readFailure;
    // A nonnegative status is handed back without reading the file.
    if (status >= 0) return status;
    // The errno is set for this thread, so the system layer's own read fails and the layer turns
    // that errno into its own error code.
    failingSystemRead = -status;
    const int result = system(file)->pMethods->xRead(system(file), bytes, size, offset);
    // Cleared in case the layer made no system read that consumed it.
    failingSystemRead = 0;
    return result;
}

int fillingRead(sqlite3_file* file, void* bytes, int size, sqlite3_int64 offset) {
    FillingData& f = filling(file);
    ScopedFillingDisk::State& state = *f.state;
    // The action runs on whichever thread makes the read, before the read is passed on, and once
    // per beforeRead because the countdown stops at zero.
    if (f.acting && countDown(state.readsUntilAction)) state.action();
    // The range is half-open: with badFrom 4096 and badTo 8192, a 4096-byte read at 0 ends at 4096
    // and passes, while one at 4000 fails. A badReadsLeft of -1 never reaches zero, so every such
    // read fails.
    if (f.failing && offset < state.badTo && offset + size > state.badFrom && state.badReadsLeft.load() != 0) {
        countDown(state.badReadsLeft);
        return failedRead(file, bytes, size, offset);
    }
    if (f.failing && state.readsLeft.load() >= 0) {
        int left = state.readsLeft.load();
        // readsLeft counts down to 1 but never below it, so from then on every read fails.
        while (left > 1 && !state.readsLeft.compare_exchange_weak(left, left - 1)) {
        }
        if (left <= 1) {
            // With failReads(n = 3, times = 2), reads 1 and 2 pass, reads 3 and 4 fail, and read 5
            // passes because readsLeft is now -1.
            if (countDown(state.failuresLeft)) state.readsLeft = -1;
            return failedRead(file, bytes, size, offset);
        }
    }
    return system(file)->pMethods->xRead(system(file), bytes, size, offset);
}

bool endsWith(const char* name, const std::string& suffix) {
    // An empty suffix matches nothing, so unset settings name no file. A null name, as SQLite
    // gives for files it names itself, matches nothing.
    if (name == nullptr || suffix.empty()) return false;
    const std::string_view text(name);
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int fillingTruncate(sqlite3_file* file, sqlite3_int64 size) {
    FillingData& f = filling(file);
    sqlite3_int64 length = 0;
    // On a full disk, growing a file by truncation is refused like a write; shrinking it, or
    // keeping its size, is passed on.
    if (f.state->full && system(file)->pMethods->xFileSize(system(file), &length) == SQLITE_OK && size > length) {
        f.state->refused = true;
        return SQLITE_FULL;
    }
    return system(file)->pMethods->xTruncate(system(file), size);
}

constexpr sqlite3_io_methods fillingMethods() {
    // Only read, write and truncate differ from the table that passes every call on.
    sqlite3_io_methods methods = passingOnMethods<FillingData>();
    methods.xRead = fillingRead;
    methods.xWrite = fillingWrite;
    methods.xTruncate = fillingTruncate;
    return methods;
}

constexpr sqlite3_io_methods kFillingMethods = fillingMethods();

int fillingOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* state = static_cast<ScopedFillingDisk::State*>(vfs->pAppData);
    if (endsWith(name, state->unopenable)) {
        // A null pMethods tells SQLite that no close is needed after the failed open.
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    // Whether a file is a log comes from the open flags; failing and acting come from the suffixes
    // set at this moment.
    const FillingData data{state, (flags & SQLITE_OPEN_WAL) != 0, endsWith(name, state->failing),
                           endsWith(name, state->acting)};
    return openLayered(state->layer.below, name, file, flags, outFlags, data, &kFillingMethods);
}

}  // namespace

ScopedFillingDisk::ScopedFillingDisk() : state_(std::make_unique<State>()) {
    state_->layer.layOverDefault("tallio-filling-disk", static_cast<int>(sizeof(FillingFile)), state_.get(),
                                 fillingOpen);
    // The second argument 1 makes it the default, so connections opened without naming a VFS use
    // it.
    sqlite3_vfs_register(&state_->layer.vfs, 1);
}

ScopedFillingDisk::~ScopedFillingDisk() {
    sqlite3_vfs* system = state_->layer.below;
    sqlite3_vfs_unregister(&state_->layer.vfs);
    // The saved system VFS becomes the default again.
    sqlite3_vfs_register(system, 1);
    if (state_->systemReadsFailable) {
        // A null call makes xSetSystemCall restore that call's default, so the failable reads
        // stop.
        for (const char* call : {"pread", "pread64", "read"}) system->xSetSystemCall(system, call, nullptr);
    }
}

namespace {

void makeSystemReadsFailable(ScopedFillingDisk::State& state) {
    // A second replacement would save failablePread itself as the original, and each read would
    // then call itself.
    if (state.systemReadsFailable) return;
    state.systemReadsFailable = true;
    sqlite3_vfs* system = state.layer.below;
    systemPread = reinterpret_cast<PreadCall>(system->xGetSystemCall(system, "pread"));
    systemPread64 = reinterpret_cast<Pread64Call>(system->xGetSystemCall(system, "pread64"));
    systemReadCall = reinterpret_cast<ReadCall>(system->xGetSystemCall(system, "read"));
    // A call the layer does not have comes back null and is left as it is.
    if (systemPread != nullptr) {
        system->xSetSystemCall(system, "pread", reinterpret_cast<sqlite3_syscall_ptr>(failablePread));
    }
    if (systemPread64 != nullptr) {
        system->xSetSystemCall(system, "pread64", reinterpret_cast<sqlite3_syscall_ptr>(failablePread64));
    }
    if (systemReadCall != nullptr) {
        system->xSetSystemCall(system, "read", reinterpret_cast<sqlite3_syscall_ptr>(failableReadCall));
    }
}

}  // namespace

void ScopedFillingDisk::fillAtWrite(int n) {
    // Clears both triggers first, so only the one given here is armed.
    makeRoom();
    state_->writesLeft = n;
}

void ScopedFillingDisk::fillAtCommit(int n) {
    makeRoom();
    state_->commitsLeft = n;
}

void ScopedFillingDisk::makeRoom() {
    state_->writesLeft = -1;
    state_->commitsLeft = -1;
    // Settings for failing reads, unopenable files and actions are left as they are.
    state_->full = false;
    state_->refused = false;
}

bool ScopedFillingDisk::refusedAWrite() const { return state_->refused; }

void ScopedFillingDisk::refuseOpening(const std::string& suffix) { state_->unopenable = suffix; }

void ScopedFillingDisk::failReads(const std::string& suffix, int status, int n, int times) {
    // A negative status needs the system calls replaced before any read can use it.
    if (status < 0) makeSystemReadsFailable(*state_);
    state_->failing = suffix;
    state_->readFailure = status;
    state_->failuresLeft = times;
    // Set last, because a readsLeft of zero or more is what turns the counting on in fillingRead.
    state_->readsLeft = n;
}

void ScopedFillingDisk::failOneRead(const std::string& suffix, int status, int n) { failReads(suffix, status, n, 1); }

void ScopedFillingDisk::failReadsOf(const std::string& suffix, int status, int64_t offset, int64_t bytes, int times) {
    if (status < 0) makeSystemReadsFailable(*state_);
    // Shares failing and readFailure with failReads, so the latest call's suffix and status apply
    // to both kinds of failure.
    state_->failing = suffix;
    state_->readFailure = status;
    state_->badReadsLeft = times;
    state_->badFrom = offset;
    state_->badTo = offset + bytes;
}

void ScopedFillingDisk::beforeRead(const std::string& suffix, int n, std::function<void()> action) {
    state_->acting = suffix;
    state_->action = std::move(action);
    // The count is set after the action is in place.
    state_->readsUntilAction = n;
}

namespace {

// Tells the loop device the size of its backing file.
std::string updateCapacity(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + device + ": " + std::strerror(errno);
    // LOOP_SET_CAPACITY makes the device take the backing file's current size.
    const int status = ::ioctl(fd, LOOP_SET_CAPACITY, 0);
    // errno is saved before close can change it.
    const int error = errno;
    ::close(fd);
    return status == 0 ? std::string() : "cannot change the size of " + device + ": " + std::strerror(error);
}

}  // namespace

ScopedLoopDisk::ScopedLoopDisk(const std::filesystem::path& folder, int megabytes)
    : image_(folder / "disk.img"), saved_(folder / "disk.img.saved"), mountPoint_(folder / "disk") {
    // Attaching a loop device and mounting need root; every later step is skipped without it.
    if (::geteuid() != 0) {
        unavailable_ = "it needs root to attach a loop device and mount it";
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(mountPoint_, error);
    { std::ofstream image(image_, std::ios::binary); }
    // The size is in MiB: 16 << 20 gives 16777216 bytes.
    std::filesystem::resize_file(image_, static_cast<uintmax_t>(megabytes) << 20, error);
    if (error) {
        unavailable_ = "cannot make the image: " + error.message();
        return;
    }
    const QString image = QString::fromStdString(image_.string());
    // Each step's failure text becomes unavailable_, and the steps after it do not run.
    unavailable_ = run("mkfs.ext4", {"-q", "-F", image});
    if (!unavailable_.empty()) return;
    // losetup prints the path of the device it attached, which becomes device_.
    unavailable_ = run("losetup", {"--find", "--show", image}, &device_);
    // A success that printed no device counts as a failure too.
    if (!unavailable_.empty() || device_.empty()) {
        if (unavailable_.empty()) unavailable_ = "losetup named no device";
        device_.clear();
        return;
    }
    // No read ahead: a file's pages reach the kernel's cache only as they are read.
    unavailable_ = run("blockdev", {"--setra", "0", QString::fromStdString(device_)});
    if (unavailable_.empty()) unavailable_ = mount(false);
}

ScopedLoopDisk::~ScopedLoopDisk() {
    const QString mountPoint = QString::fromStdString(mountPoint_.string());
    // When a plain unmount fails, as on a busy mount point, a lazy unmount detaches it anyway.
    if (mounted_ && !run("umount", {mountPoint}).empty()) run("umount", {"--lazy", mountPoint});
    // Detaches only a device that was attached.
    if (!device_.empty()) run("losetup", {"--detach", QString::fromStdString(device_)});
}

std::string ScopedLoopDisk::mount(bool readOnly) {
    // Read-write mounts use noatime, so reading a file does not write its access time.
    const std::string options = readOnly ? "ro" : "noatime";
    std::string failure = run("mount", {"-o", QString::fromStdString(options), QString::fromStdString(device_),
                                        QString::fromStdString(mountPoint_.string())});
    // mounted_ follows the latest attempt, so a failed read-only remount leaves it false.
    mounted_ = failure.empty();
    return failure;
}

std::string ScopedLoopDisk::remountReadOnly() {
    if (!mounted_) return "not mounted";
    // The file system is unmounted before the image is copied, so the copy matches what the device
    // holds.
    std::string failure = run("umount", {QString::fromStdString(mountPoint_.string())});
    if (!failure.empty()) return failure;
    mounted_ = false;
    std::error_code error;
    // The copy is what restore() puts back.
    std::filesystem::copy_file(image_, saved_, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return "cannot keep the image: " + error.message();
    return mount(true);
}

std::string ScopedLoopDisk::cut() {
    std::error_code error;
    // With the image empty, the device's reads fail once updateCapacity shrinks it; the saved copy
    // is not touched.
    std::filesystem::resize_file(image_, 0, error);
    if (error) return "cannot cut the image: " + error.message();
    return updateCapacity(device_);
}

std::string ScopedLoopDisk::restore() {
    std::error_code error;
    // Needs the copy that remountReadOnly made.
    std::filesystem::copy_file(saved_, image_, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return "cannot put the image back: " + error.message();
    return updateCapacity(device_);
}

}  // namespace tallio::test
