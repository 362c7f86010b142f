#include "history/DamagedHistoryReader.h"

#include "history/HistoryStoreConnection.h"
#include "history/HistoryStoreError.h"
#include "history/SQLiteFileLayer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tallio {

// A file layer over the one SQLite uses by default, under a name of its own, that records
// whether a read failed. SQLite reports a read that failed with EIO, ENXIO or ERANGE as a
// damaged page (SQLITE_CORRUPT); this layer sees the failure the layer below returned. Its
// files map no pages either, so that every read of them is a read it sees.
struct DamagedHistoryReader::ReadWatch {
    ReadWatch();
    ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    // Whether a read failed since this was last asked.
    bool takeFailure() { return std::exchange(failed, false); }

    FileLayer layer;
    std::string name;
    bool failed = false;
};

namespace {

enum class Step { row, end, unreadable };

// Whether a result code says the file is damaged (rather than that reading it failed): a
// page or record that cannot be decoded, a header that is no database's, a value whose
// damaged size is past any limit.
bool meansDamage(int status) {
    const int primary = status & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_TOOBIG;
}

[[noreturn]] void fail(sqlite3* database, const std::string& what, int status) {
    const char* message = database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(status);
    throw HistoryStoreError("Cannot read the damaged history: " + what + ": " + message, status);
}

// The file as an SQLite URI that opens it immutable: read as it lies, without a lock, a
// write-ahead log or a journal, and without making any file beside it.
std::string immutableURI(const std::filesystem::path& file) {
    std::string uri = "file:";
    for (const char c : file.native()) {
        if (c == '%' || c == '?' || c == '#') {
            constexpr char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 15];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

void putBigEndian(std::array<char, 100>& header, size_t at, uint32_t value, size_t bytes = 4) {
    for (size_t i = 0; i < bytes; ++i) {
        header[at + i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xff);
    }
}

// SQLite's 100-byte file header for a history file of `fileBytes` with the store's page size,
// its pages in the write-ahead-log format when `withLog`.
std::array<char, 100> freshHeader(uintmax_t fileBytes, bool withLog) {
    std::array<char, 100> header{};
    constexpr std::string_view kMagic("SQLite format 3", 16);  // with its terminating zero
    for (size_t i = 0; i < kMagic.size(); ++i) header[i] = kMagic[i];
    putBigEndian(header, 16, kHistoryPageBytes, 2);
    header[18] = header[19] = withLog ? 2 : 1;  // the file format's write and read versions
    header[21] = 64;                            // payload fractions, fixed by the format
    header[22] = 32;
    header[23] = 32;
    putBigEndian(header, 24, 1);  // change counter, equal to the version below: the page count holds
    putBigEndian(header, 28, static_cast<uint32_t>(std::min<uintmax_t>(fileBytes / kHistoryPageBytes, UINT32_MAX)));
    putBigEndian(header, 40, 1);  // schema cookie
    putBigEndian(header, 44, 4);  // schema format
    putBigEndian(header, 56, 1);  // UTF-8
    putBigEndian(header, 92, 1);
    putBigEndian(header, 96, SQLITE_VERSION_NUMBER);
    return header;
}

// The page size the file's header gives, or 0 when it cannot be read.
uintmax_t pageBytesOf(sqlite3* database) {
    sqlite3_stmt* statement = nullptr;
    int64_t bytes = 0;
    if (sqlite3_prepare_v2(database, "PRAGMA page_size", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        bytes = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return static_cast<uintmax_t>(std::max<int64_t>(bytes, 0));
}

// Copies `file` (with its write-ahead log) to `copy`, cut to whole pages of `pageBytes`, and
// gives the copy a new header when `newHeader`.
void writeReadableCopy(const std::filesystem::path& file, const std::filesystem::path& copy, uintmax_t pageBytes,
                       bool newHeader) {
    const auto failed = [&](const std::filesystem::path& path, const std::error_code& error) {
        throw HistoryStoreError("Cannot copy the damaged history to read it: " + path.string() + ": " + error.message(),
                                error == std::errc::no_space_on_device ? SQLITE_FULL : SQLITE_IOERR);
    };
    std::error_code error;
    const std::string log = file.string() + "-wal";
    const bool withLog = std::filesystem::exists(log, error);
    if (error) failed(log, error);
    std::filesystem::remove(copy.string() + "-shm", error);
    if (error) failed(copy.string() + "-shm", error);
    if (withLog) {
        std::filesystem::copy_file(log, copy.string() + "-wal", std::filesystem::copy_options::overwrite_existing,
                                   error);
    } else {
        std::filesystem::remove(copy.string() + "-wal", error);
    }
    if (error) failed(log, error);
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) failed(file, error);
    const uintmax_t bytes = std::filesystem::file_size(copy, error) / pageBytes * pageBytes;
    if (error) failed(copy, error);
    std::filesystem::resize_file(copy, bytes, error);
    if (error) failed(copy, error);
    if (!newHeader) return;
    const std::array<char, 100> header = freshHeader(bytes, withLog);
    std::fstream out(copy, std::ios::in | std::ios::out | std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    if (!out.flush()) failed(copy, std::make_error_code(std::errc::io_error));
}

using WatchedFile = LayeredFile<DamagedHistoryReader::ReadWatch*>;

// A read that the file system refused: a short read only means a file ends early, and memory
// running out is no read of the disk.
bool isFailedRead(int status) {
    return (status & 0xff) == SQLITE_IOERR && status != SQLITE_IOERR_SHORT_READ && status != SQLITE_IOERR_NOMEM;
}

constexpr sqlite3_io_methods watchedMethods() {
    sqlite3_io_methods methods = passingOnMethods<DamagedHistoryReader::ReadWatch*>();
    methods.xRead = [](sqlite3_file* file, void* bytes, int size, sqlite3_int64 offset) {
        sqlite3_file* below = WatchedFile::below(file);
        const int status = below->pMethods->xRead(below, bytes, size, offset);
        if (isFailedRead(status)) WatchedFile::of(file).data->failed = true;
        return status;
    };
    // No page is mapped: SQLite reads it instead.
    methods.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** page) {
        *page = nullptr;
        return SQLITE_OK;
    };
    methods.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
    return methods;
}

constexpr sqlite3_io_methods kWatchedMethods = watchedMethods();

int watchedOpen(sqlite3_vfs* layer, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* watch = static_cast<DamagedHistoryReader::ReadWatch*>(layer->pAppData);
    return openLayered(watch->layer.below, name, file, flags, outFlags, watch, &kWatchedMethods);
}

// Where a step or seek stands: on a row, past the last one, or where a page cannot be read
// (damaged, or on a spot of the disk whose read fails). `readFailed()` tells whether the last
// step or seek failed to read the file.
class Scan {
public:
    Scan(sqlite3* database, sqlite3_stmt* statement, std::string_view table, DamagedHistoryReader::ReadWatch& reads)
        : database_(database),
          statement_(statement),
          table_(table),
          rowid_(sqlite3_column_count(statement) - 1),
          reads_(reads) {}

    sqlite3_stmt* statement() const { return statement_; }
    // The rowid of the row the statement stands on.
    int64_t rowid() const { return sqlite3_column_int64(statement_, rowid_); }
    bool readFailed() const { return readFailed_; }

    Step step() {
        reads_.takeFailure();
        return stepOf(sqlite3_step(statement_));
    }

    // Places the statement at the first row whose rowid is `from` or more. A seek that lands
    // below it is on a damaged page. One whose read failed is made once more: a read that
    // fails once passes over nothing.
    Step seek(int64_t from) {
        Step step = seekOnce(from);
        if (step == Step::unreadable && readFailed_) step = seekOnce(from);
        return step;
    }

private:
    Step seekOnce(int64_t from) {
        sqlite3_reset(statement_);
        const int bound = sqlite3_bind_int64(statement_, 1, from);
        if (bound != SQLITE_OK) fail(database_, "table " + std::string(table_), bound);
        const Step step = this->step();
        return step == Step::row && rowid() < from ? Step::unreadable : step;
    }

    Step stepOf(int status) {
        if (status == SQLITE_ROW) {
            readFailed_ = false;
            return Step::row;
        }
        if (status == SQLITE_DONE) {
            readFailed_ = false;
            return Step::end;
        }
        // A read the system refused, whatever SQLite made of it (EIO comes out as damage).
        readFailed_ = reads_.takeFailure() || status == SQLITE_IOERR_READ;
        if (meansDamage(status) || readFailed_) return Step::unreadable;
        fail(database_, "table " + std::string(table_), status);
    }

    sqlite3* database_;
    sqlite3_stmt* statement_;
    std::string_view table_;
    int rowid_;
    DamagedHistoryReader::ReadWatch& reads_;
    bool readFailed_ = false;
};

// A run of rowids passed over because a read in it failed: from `from` to the first rowid
// past it that read then (`until`, none when nothing past it read).
using FailedRunFound = std::function<void(int64_t from, std::optional<int64_t> until)>;

// Hands every row of the scan's table from `from` on that can be read to `row`, in rowid
// order, as forEachReadableRow says, and each run it passes over because a read in it failed
// to `failedRun`.
void scanRows(Scan& scan, int64_t from, const std::function<bool(sqlite3_stmt*)>& row,
              const FailedRunFound& failedRun) {
    constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
    // Every row handed out lies at `from` or past it, and `from` only moves forward: no row is
    // handed out twice, and every search below ends on a row or the end.
    Step step = scan.seek(from);
    bool sought = true;  // whether `step` is that of a seek to `from`
    for (;;) {
        while (step == Step::row) {
            const int64_t rowid = scan.rowid();
            if (rowid < from) {
                step = Step::unreadable;  // a damaged page out of order
                break;
            }
            if (!row(scan.statement()) || rowid == kLast) return;
            from = rowid + 1;
            step = scan.step();
            sought = false;
        }
        if (step == Step::end) return;
        // A step that failed, or handed out a row out of order, is made again as a seek to
        // where it stood: a read that failed once costs nothing. Where the scan stops reading
        // is then always where a seek stops, so that a run passed over is found the same way
        // when it is looked at again.
        if (!sought) {
            step = scan.seek(from);
            sought = true;
            if (step != Step::unreadable) continue;
        }
        // Nothing from `from` on can be read where the scan reached it: find the first rowid
        // past it from which a seek reads again, first by steps that double, then by halving
        // the last step, so that the readable rows just after the damage are not skipped.
        // (Distances are unsigned: a scan may begin at the lowest rowid.)
        bool readFailed = scan.readFailed();
        int64_t unreadable = from;
        int64_t readable = 0;
        for (uint64_t distance = 1;; distance *= 2) {
            if (distance == 0 || static_cast<uint64_t>(kLast) - static_cast<uint64_t>(unreadable) < distance) {
                if (readFailed) failedRun(from, std::nullopt);
                return;
            }
            const auto probe = static_cast<int64_t>(static_cast<uint64_t>(unreadable) + distance);
            if (scan.seek(probe) != Step::unreadable) {
                readable = probe;
                break;
            }
            readFailed = readFailed || scan.readFailed();
            unreadable = probe;
        }
        for (;;) {
            const uint64_t gap = static_cast<uint64_t>(readable) - static_cast<uint64_t>(unreadable);
            if (gap <= 1) break;
            const auto middle = static_cast<int64_t>(static_cast<uint64_t>(unreadable) + gap / 2);
            if (scan.seek(middle) == Step::unreadable) {
                readFailed = readFailed || scan.readFailed();
                unreadable = middle;
            } else {
                readable = middle;
            }
        }
        if (readFailed) failedRun(from, readable);
        from = readable;
        step = scan.seek(from);
        sought = true;
    }
}

// Drops the first `bytes` of the file open as `fd` from the kernel's cache, writing them back
// first where they were changed (a copy made for the reading was just written), so that the
// next read of them asks the disk. False when the disk refuses them.
bool dropFromSystemCache(int fd, off_t bytes) {
    constexpr unsigned kWriteBack = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (sync_file_range(fd, 0, bytes, kWriteBack) != 0 && errno == EIO) return false;
    posix_fadvise(fd, 0, bytes, POSIX_FADV_DONTNEED);
    return true;
}

}  // namespace

DamagedHistoryReader::ReadWatch::ReadWatch() {
    static std::atomic<uint64_t> readers{0};
    name = "tallio-damaged-history-" + std::to_string(readers.fetch_add(1));
    layer.layOverDefault(name.c_str(), static_cast<int>(sizeof(WatchedFile)), this, watchedOpen);
    if (layer.below == nullptr) throw HistoryStoreError("Cannot read the damaged history: SQLite has no file layer");
    const int status = sqlite3_vfs_register(&layer.vfs, 0);
    if (status != SQLITE_OK)
        throw HistoryStoreError("Cannot read the damaged history: " + std::string(sqlite3_errstr(status)), status);
}

DamagedHistoryReader::ReadWatch::~ReadWatch() { sqlite3_vfs_unregister(&layer.vfs); }

DamagedHistoryReader::DamagedHistoryReader(const std::filesystem::path& file) : reads_(std::make_unique<ReadWatch>()) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        if (error) throw HistoryStoreError("Cannot find the damaged history " + file.string() + ": " + error.message());
        return;  // nothing left to read
    }
    open(file);
    // The schema is read by the first statement: a file whose header is no database's is read
    // again through a copy with a new one. SQLite reads the part of a page a file cut short
    // still holds with zeros in place of the rest, which may pass for values: a file that
    // ends inside a page is read through a copy cut to whole pages, the part page missing.
    sqlite3_stmt* probe = nullptr;
    const int status = sqlite3_prepare_v2(database_, "SELECT rowid FROM sqlite_master", -1, &probe, nullptr);
    sqlite3_finalize(probe);
    const bool headerLost = (status & 0xff) == SQLITE_NOTADB;
    const uintmax_t pageBytes = headerLost ? kHistoryPageBytes : pageBytesOf(database_);
    pageBytes_ = pageBytes;
    const uintmax_t bytes = std::filesystem::file_size(file, error);
    if (error) throw HistoryStoreError("Cannot read the damaged history " + file.string() + ": " + error.message());
    if (!headerLost && (pageBytes == 0 || bytes % pageBytes == 0)) return;
    close();
    readableCopy_ = file.string() + (headerLost ? "-with-header" : "-whole-pages");
    try {
        writeReadableCopy(file, readableCopy_, pageBytes, headerLost);
        open(readableCopy_);
    } catch (...) {
        close();
        throw;
    }
}

DamagedHistoryReader::~DamagedHistoryReader() { close(); }

void DamagedHistoryReader::open(const std::filesystem::path& file) {
    // A copy kept with its write-ahead log is read through it, its last commits included; one
    // without is read as it lies, so reading it makes no log and index files beside it.
    std::error_code error;
    const bool withLog = std::filesystem::exists(file.string() + "-wal", error);
    const std::string name = withLog ? file.string() : immutableURI(file);
    const int status = sqlite3_open_v2(
        name.c_str(), &database_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI | SQLITE_OPEN_EXRESCODE,
        reads_->name.c_str());
    if (status != SQLITE_OK) {
        const std::string message = database_ != nullptr ? sqlite3_errmsg(database_) : sqlite3_errstr(status);
        close();
        throw HistoryStoreError("Cannot open the damaged history " + file.string() + ": " + message, status);
    }
    // A file shorter than its header says (its last pages lost) is refused unless the schema
    // may be written, which a read-only connection never does; the pages it holds are read.
    sqlite3_db_config(database_, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
}

void DamagedHistoryReader::close() {
    sqlite3_close_v2(database_);
    database_ = nullptr;
    // Closed only once SQLite closed the file: closing a descriptor of a file gives up every
    // lock the process holds on it, SQLite's included.
    if (systemHandle_ >= 0) ::close(systemHandle_);
    systemHandle_ = -1;
    if (readableCopy_.empty()) return;
    std::error_code error;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(readableCopy_.string() + suffix, error);
}

DamagedHistoryReader::Statement DamagedHistoryReader::prepare(std::string_view table, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    reads_->takeFailure();
    const int prepared = sqlite3_prepare_v2(database_, sql.c_str(), -1, &statement, nullptr);
    if (prepared != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        // A definition that cannot be read, or none left (its schema row lost to the damage),
        // unless the read of it failed.
        const bool readFailed = reads_->takeFailure();
        if (!readFailed && (meansDamage(prepared) || (prepared & 0xff) == SQLITE_ERROR)) return {};
        if (readFailed) fail(nullptr, "table " + std::string(table), SQLITE_IOERR_READ);
        fail(database_, "table " + std::string(table), prepared);
    }
    return Statement(statement);
}

void DamagedHistoryReader::forEachReadableRow(std::string_view table, std::string_view columns,
                                              const std::function<bool(sqlite3_stmt*)>& row) {
    if (database_ == nullptr) return;
    // The rowid last, so that the caller's columns keep their places.
    const std::string sql = "SELECT " + std::string(columns) + ", rowid FROM \"" + std::string(table) +
                            "\" WHERE rowid >= ?1 ORDER BY rowid";
    const Statement statement = prepare(table, sql);
    if (!statement) return;
    Scan scan(database_, statement.get(), table, *reads_);
    std::vector<FailedRun> failedRuns;
    scanRows(scan, std::numeric_limits<int64_t>::min(), row, [&](int64_t from, std::optional<int64_t> until) {
        failedRuns.push_back({from, until});
    });
    if (!failedRuns.empty()) failedTables_.push_back({std::string(table), sql, std::move(failedRuns)});
}

bool DamagedHistoryReader::readsNow(const FailedTable& read) {
    const Statement statement = prepare(read.table, read.query);
    if (!statement) return false;
    Scan scan(database_, statement.get(), read.table, *reads_);
    for (const FailedRun& run : read.runs) {
        bool rowRead = false;
        scanRows(
            scan, run.from,
            [&](sqlite3_stmt*) {
                rowRead = !run.until || scan.rowid() < *run.until;
                return false;
            },
            [](int64_t, std::optional<int64_t>) {});
        if (rowRead) return true;
    }
    return false;
}

bool DamagedHistoryReader::firstPageReadsFromDisk() {
    sqlite3_file* file = nullptr;
    const char* path = sqlite3_db_filename(database_, "main");
    if (sqlite3_file_control(database_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || path == nullptr) {
        return false;
    }
    std::vector<char> page(pageBytes_ > 0 ? pageBytes_ : kHistoryPageBytes);
    // Read before, the page is in the kernel's cache even when the disk no longer answers: it
    // is dropped from there first (the file SQLite reads, the temporary copy when one was
    // made). Through the file's own layer, SQLite's page cache is passed.
    if (systemHandle_ < 0) systemHandle_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (systemHandle_ < 0 && errno == EIO) return false;
    if (systemHandle_ >= 0 && !dropFromSystemCache(systemHandle_, static_cast<off_t>(page.size()))) return false;
    const int status = file->pMethods->xRead(file, page.data(), static_cast<int>(page.size()), 0);
    return status == SQLITE_OK || status == SQLITE_IOERR_SHORT_READ;
}

void DamagedHistoryReader::failIfWorthReadingAgain() {
    if (database_ == nullptr || failedTables_.empty()) return;
    // A disk that stopped answering fails every read from some read on, as a bad spot does
    // its own: the first page, which read before, tells the two apart.
    if (!firstPageReadsFromDisk()) {
        throw HistoryStoreError(std::string("Cannot read the damaged history: no read of it succeeds any more: ") +
                                    sqlite3_errstr(SQLITE_IOERR_READ),
                                SQLITE_IOERR_READ);
    }
    // A disk that did not answer for a while: what it passed over then reads now.
    for (const FailedTable& read : failedTables_) {
        if (readsNow(read)) {
            throw HistoryStoreError("Cannot read the damaged history: reads of the table " + read.table +
                                        " failed for a while and succeed again; it is read again",
                                    SQLITE_IOERR_READ);
        }
    }
}

}  // namespace tallio
