#pragma once

// Helpers of the history store tests: reading a database file directly, and a disk that
// fills up under SQLite.

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tallio::test {

// The first column of the first row of `sql`, as text ("" when there is no row, "NULL"
// for a null value).
std::string queryText(SQLite::Database& db, const std::string& sql);

// What the sqlite3 command prints for "PRAGMA integrity_check" on the file.
std::string integrityCheck(const std::filesystem::path& path);

// Every row of `table` in the database file, each as the texts of its columns joined by "|",
// in the order of its id column.
std::vector<std::string> tableRows(const std::filesystem::path& database, const std::string& table);

// How many indexes of its own the event table has in the database file (4 in a whole history).
int eventIndexCount(const std::filesystem::path& database);

// Overwrites the first 100 bytes of a database file, SQLite's header, with zeros: the file is
// no database any more.
void zeroHeader(const std::filesystem::path& path);

// Overwrites with random bytes one page of `object` (a table or an index) of a history file
// that no connection holds open: of its pages of `pageType` ("leaf" or "internal", as SQLite's
// dbstat table names them), in page order, the one at `at` (0 the first, 0.5 the middle one).
// False when it has none.
bool garblePage(const std::filesystem::path& path, const std::string& object, const std::string& pageType,
                unsigned seed = 7, double at = 0.5);

// The leaf pages of the table `object` in a history file, in the order of its rowids.
std::vector<int64_t> leafPagesInRowidOrder(const std::filesystem::path& path, const std::string& object);
// Overwrites page `page` with random bytes.
void garblePageNumber(const std::filesystem::path& path, int64_t page, unsigned seed = 7);
// Reverses the order of the cells of the table leaf page `page`, so that its rows are handed
// out with their rowids going back.
void reverseCellOrder(const std::filesystem::path& path, int64_t page);
// Where `text` first occurs on each page of `object` that holds it (its leaf pages in page
// order, then its overflow pages), as offsets in the file.
std::vector<int64_t> offsetsOnPages(const std::filesystem::path& path, const std::string& object,
                                    const std::string& text);
// Overwrites the first occurrence of `text` on a page of `object` with `replacement` (of the
// same length). False when no page of it holds the text.
bool replaceOnPage(const std::filesystem::path& path, const std::string& object, const std::string& text,
                   const std::string& replacement);

// A disk that fills up (and one whose files may fail to open or read), for SQLite: while the
// value lives it is SQLite's default file system layer (VFS), passing every call to the
// system's own. Once full, a write that would
// make a file larger fails with SQLITE_FULL, as on a file system without a free block;
// writes over bytes a file already has still succeed (a checkpoint copying the log into the
// database file, a log written again over frames a rolled-back transaction left). Only
// connections opened while it lives use it, and they must close before it goes; one at a
// time per process.
class ScopedFillingDisk final {
public:
    ScopedFillingDisk();
    ~ScopedFillingDisk();
    ScopedFillingDisk(const ScopedFillingDisk&) = delete;
    ScopedFillingDisk& operator=(const ScopedFillingDisk&) = delete;

    // The disk is full from the `n`th write from now on (1: the next write).
    void fillAtWrite(int n);
    // The disk is full from the write of the `n`th commit from now on: the frame of the
    // write-ahead log that marks a transaction committed (1: the next commit).
    void fillAtCommit(int n);
    // Room again: every write succeeds.
    void makeRoom();
    // Whether a write was refused since the disk was last given room or told when to fill.
    bool refusedAWrite() const;
    // Besides: a file whose name ends with `suffix` cannot be opened (SQLITE_CANTOPEN), or
    // its reads fail with `status` from the `n`th on (1: the next read), `times` of them (-1:
    // every one, a disk gone); an empty suffix names no file. A `status` of
    // systemReadError(errno) fails the system's own read call with that errno instead, which
    // SQLite's layer then reports as it does on a real disk.
    void refuseOpening(const std::string& suffix);
    void failReads(const std::string& suffix, int status, int n = 1, int times = -1);
    // Or only its `n`th read from now on fails with `status`, once.
    void failOneRead(const std::string& suffix, int status, int n);
    // Or only its reads of any of the `bytes` from `offset` fail with `status`: the first
    // `times` of them, or every one (-1, a bad spot on the disk).
    void failReadsOf(const std::string& suffix, int status, int64_t offset, int64_t bytes, int times = -1);
    // Calls `action` once, before the `n`th read from now on of a file whose name ends with
    // `suffix` is made.
    void beforeRead(const std::string& suffix, int n, std::function<void()> action);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// A read failure that the system's read call gives with `error` (errno), for the disk above.
constexpr int systemReadError(int error) { return -error; }

// An ext4 file system on a loop device over an image file in `folder`, mounted at
// mountPoint(), for a disk that stops answering: cut() cuts the image to nothing and shrinks
// the device with it, so that every read of the device fails with EIO while what the kernel's
// cache holds of its files still reads; restore() gives it back what it held. The device reads
// nothing ahead. Without root, a free loop device, mkfs.ext4 or mount, `unavailable()` says
// what is missing; nothing is left mounted or attached when it goes.
class ScopedLoopDisk final {
public:
    explicit ScopedLoopDisk(const std::filesystem::path& folder, int megabytes = 16);
    ~ScopedLoopDisk();
    ScopedLoopDisk(const ScopedLoopDisk&) = delete;
    ScopedLoopDisk& operator=(const ScopedLoopDisk&) = delete;

    // Why the disk cannot be used; empty when it can.
    const std::string& unavailable() const { return unavailable_; }
    const std::filesystem::path& mountPoint() const { return mountPoint_; }
    // Mounts it again read-only, what was written to it on the device and nothing of it in the
    // kernel's cache, and keeps what it holds for restore(). These return what went wrong.
    std::string remountReadOnly();
    std::string cut();
    std::string restore();

private:
    std::string mount(bool readOnly);

    std::filesystem::path image_;
    std::filesystem::path saved_;
    std::filesystem::path mountPoint_;
    std::string device_;
    std::string unavailable_;
    bool mounted_ = false;
};

}  // namespace tallio::test
