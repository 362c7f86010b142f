#include "HistoryTestSupport.h"

#include <QProcess>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

namespace tallio::test {

std::string queryText(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement select(db, sql);
    if (!select.executeStep()) return "";
    if (select.getColumn(0).isNull()) return "NULL";
    return select.getColumn(0).getString();
}

std::string integrityCheck(const std::filesystem::path& path) {
    QProcess sqlite;
    sqlite.start("sqlite3", {QString::fromStdString(path.string()), "PRAGMA integrity_check"});
    if (!sqlite.waitForFinished(30000) || sqlite.exitCode() != 0) {
        return "sqlite3 failed: " + sqlite.readAllStandardError().toStdString();
    }
    return sqlite.readAllStandardOutput().trimmed().toStdString();
}

std::vector<std::string> tableRows(const std::filesystem::path& database, const std::string& table) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT * FROM " + table + " ORDER BY id");
    std::vector<std::string> rows;
    while (query.executeStep()) {
        std::string row;
        for (int i = 0; i < query.getColumnCount(); ++i) row += query.getColumn(i).getString() + "|";
        rows.push_back(std::move(row));
    }
    return rows;
}

int eventIndexCount(const std::filesystem::path& database) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    return std::stoi(queryText(db,
                               "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                               "tbl_name = 'importedUsageEvent' AND name NOT LIKE 'sqlite_%'"));
}

void zeroHeader(const std::filesystem::path& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (int i = 0; i < 100; ++i) file.put('\0');
}

namespace {

int64_t pageBytes(const std::filesystem::path& path) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA page_size").getInt64();
}

std::vector<int64_t> pagesOf(const std::filesystem::path& path, const std::string& object, const std::string& pageType,
                             const std::string& order) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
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
    const auto index = std::min(pages.size() - 1, static_cast<size_t>(at * static_cast<double>(pages.size())));
    garblePageNumber(path, pages[index], seed);
    return true;
}

std::vector<int64_t> leafPagesInRowidOrder(const std::filesystem::path& path, const std::string& object) {
    return pagesOf(path, object, "leaf", "path");
}

void garblePageNumber(const std::filesystem::path& path, int64_t page, unsigned seed) {
    const int64_t size = pageBytes(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * size);
    std::mt19937 random(seed);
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
    pages.insert(pages.end(), more.begin(), more.end());
    std::ifstream file(path, std::ios::binary);
    std::vector<int64_t> offsets;
    for (const int64_t page : pages) {
        std::string bytes(static_cast<size_t>(size), '\0');
        file.seekg((page - 1) * size);
        file.read(bytes.data(), size);
        const size_t found = bytes.find(text);
        if (found != std::string::npos) offsets.push_back((page - 1) * size + static_cast<int64_t>(found));
    }
    return offsets;
}

bool replaceOnPage(const std::filesystem::path& path, const std::string& object, const std::string& text,
                   const std::string& replacement) {
    const std::vector<int64_t> offsets = offsetsOnPages(path, object, text);
    if (offsets.empty()) return false;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offsets.front());
    file.write(replacement.data(), static_cast<std::streamsize>(replacement.size()));
    return static_cast<bool>(file.flush());
}

struct ScopedFillingDisk::State {
    sqlite3_vfs vfs{};
    sqlite3_vfs* system = nullptr;
    std::atomic<int> writesLeft{-1};   // writes until the disk is full; -1: never
    std::atomic<int> commitsLeft{-1};  // commit frames until the disk is full; -1: never
    std::atomic<bool> full{false};
    std::atomic<bool> refused{false};
    // A file that cannot be opened, or whose reads fail from some read on.
    std::string unopenable;
    std::string failing;
    int readFailure = SQLITE_OK;
    std::atomic<int> readsLeft{-1};
    int64_t badFrom = 0;  // the bytes whose reads fail every time, when badTo is past badFrom
    int64_t badTo = 0;
};

namespace {

// An open file: our methods first, the system's file after it.
struct FillingFile {
    sqlite3_file base;
    ScopedFillingDisk::State* state;
    bool log;      // a write-ahead log
    bool failing;  // its reads fail from the state's count on
    sqlite3_file* system() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

FillingFile& filling(sqlite3_file* file) { return *reinterpret_cast<FillingFile*>(file); }
sqlite3_file* system(sqlite3_file* file) { return filling(file).system(); }

// Counts `left` down; true when it reaches zero now.
bool countDown(std::atomic<int>& left) {
    int value = left.load();
    while (value > 0) {
        if (left.compare_exchange_weak(value, value - 1)) return value == 1;
    }
    return false;
}

// A frame header of the log (24 bytes) whose second word, the database size after the
// commit, is not zero marks its transaction committed.
bool isCommitFrame(const FillingFile& file, const void* bytes, int size) {
    if (!file.log || size != 24) return false;
    const auto* b = static_cast<const unsigned char*>(bytes);
    return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int fillingWrite(sqlite3_file* file, const void* bytes, int size, sqlite3_int64 offset) {
    FillingFile& f = filling(file);
    ScopedFillingDisk::State& state = *f.state;
    if (countDown(state.writesLeft)) state.full = true;
    if (isCommitFrame(f, bytes, size) && countDown(state.commitsLeft)) state.full = true;
    if (state.full) {
        sqlite3_int64 length = 0;
        const int status = f.system()->pMethods->xFileSize(f.system(), &length);
        if (status != SQLITE_OK) return status;
        if (offset + size > length) {
            state.refused = true;
            return SQLITE_FULL;
        }
    }
    return f.system()->pMethods->xWrite(f.system(), bytes, size, offset);
}

int fillingRead(sqlite3_file* file, void* bytes, int size, sqlite3_int64 offset) {
    FillingFile& f = filling(file);
    ScopedFillingDisk::State& state = *f.state;
    if (f.failing && offset < state.badTo && offset + size > state.badFrom) return state.readFailure;
    if (f.failing && state.readsLeft.load() >= 0) {
        int left = state.readsLeft.load();
        while (left > 1 && !state.readsLeft.compare_exchange_weak(left, left - 1)) {
        }
        if (left <= 1) return state.readFailure;
    }
    return f.system()->pMethods->xRead(f.system(), bytes, size, offset);
}

bool endsWith(const char* name, const std::string& suffix) {
    if (name == nullptr || suffix.empty()) return false;
    const std::string_view text(name);
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int fillingTruncate(sqlite3_file* file, sqlite3_int64 size) {
    FillingFile& f = filling(file);
    sqlite3_int64 length = 0;
    if (f.state->full && f.system()->pMethods->xFileSize(f.system(), &length) == SQLITE_OK && size > length) {
        f.state->refused = true;
        return SQLITE_FULL;
    }
    return f.system()->pMethods->xTruncate(f.system(), size);
}

int fillingClose(sqlite3_file* file) {
    sqlite3_file* inner = system(file);
    const int status = inner->pMethods ? inner->pMethods->xClose(inner) : SQLITE_OK;
    file->pMethods = nullptr;
    return status;
}

const sqlite3_io_methods kFillingMethods = {
    3,
    fillingClose,
    fillingRead,
    fillingWrite,
    fillingTruncate,
    [](sqlite3_file* f, int flags) { return system(f)->pMethods->xSync(system(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return system(f)->pMethods->xFileSize(system(f), size); },
    [](sqlite3_file* f, int lock) { return system(f)->pMethods->xLock(system(f), lock); },
    [](sqlite3_file* f, int lock) { return system(f)->pMethods->xUnlock(system(f), lock); },
    [](sqlite3_file* f, int* out) { return system(f)->pMethods->xCheckReservedLock(system(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return system(f)->pMethods->xFileControl(system(f), op, arg); },
    [](sqlite3_file* f) { return system(f)->pMethods->xSectorSize(system(f)); },
    [](sqlite3_file* f) { return system(f)->pMethods->xDeviceCharacteristics(system(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** memory) {
        return system(f)->pMethods->xShmMap(system(f), region, size, extend, memory);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        return system(f)->pMethods->xShmLock(system(f), offset, n, flags);
    },
    [](sqlite3_file* f) { system(f)->pMethods->xShmBarrier(system(f)); },
    [](sqlite3_file* f, int remove) { return system(f)->pMethods->xShmUnmap(system(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 offset, int n, void** page) {
        return system(f)->pMethods->xFetch(system(f), offset, n, page);
    },
    [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        return system(f)->pMethods->xUnfetch(system(f), offset, page);
    },
};

int fillingOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* state = static_cast<ScopedFillingDisk::State*>(vfs->pAppData);
    FillingFile& f = filling(file);
    f.base.pMethods = nullptr;
    f.state = state;
    f.log = (flags & SQLITE_OPEN_WAL) != 0;
    f.failing = endsWith(name, state->failing);
    if (endsWith(name, state->unopenable)) return SQLITE_CANTOPEN;
    const int status = state->system->xOpen(state->system, name, f.system(), flags, outFlags);
    if (f.system()->pMethods != nullptr) f.base.pMethods = &kFillingMethods;
    return status;
}

}  // namespace

ScopedFillingDisk::ScopedFillingDisk() : state_(std::make_unique<State>()) {
    sqlite3_initialize();
    state_->system = sqlite3_vfs_find(nullptr);
    sqlite3_vfs& vfs = state_->vfs;
    vfs = *state_->system;  // every other call goes to the system's layer as it is
    vfs.szOsFile = static_cast<int>(sizeof(FillingFile)) + state_->system->szOsFile;
    vfs.zName = "tallio-filling-disk";
    vfs.pAppData = state_.get();
    vfs.pNext = nullptr;
    vfs.xOpen = fillingOpen;
    vfs.xDelete = [](sqlite3_vfs* self, const char* name, int sync) {
        sqlite3_vfs* system = static_cast<State*>(self->pAppData)->system;
        return system->xDelete(system, name, sync);
    };
    vfs.xAccess = [](sqlite3_vfs* self, const char* name, int flags, int* out) {
        sqlite3_vfs* system = static_cast<State*>(self->pAppData)->system;
        return system->xAccess(system, name, flags, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs* self, const char* name, int size, char* out) {
        sqlite3_vfs* system = static_cast<State*>(self->pAppData)->system;
        return system->xFullPathname(system, name, size, out);
    };
    sqlite3_vfs_register(&vfs, 1);
}

ScopedFillingDisk::~ScopedFillingDisk() {
    sqlite3_vfs_unregister(&state_->vfs);
    sqlite3_vfs_register(state_->system, 1);
}

void ScopedFillingDisk::fillAtWrite(int n) {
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
    state_->full = false;
    state_->refused = false;
}

bool ScopedFillingDisk::refusedAWrite() const { return state_->refused; }

void ScopedFillingDisk::refuseOpening(const std::string& suffix) { state_->unopenable = suffix; }

void ScopedFillingDisk::failReads(const std::string& suffix, int status, int n) {
    state_->failing = suffix;
    state_->readFailure = status;
    state_->readsLeft = n;
}

void ScopedFillingDisk::failReadsOf(const std::string& suffix, int status, int64_t offset, int64_t bytes) {
    state_->failing = suffix;
    state_->readFailure = status;
    state_->badFrom = offset;
    state_->badTo = offset + bytes;
}

}  // namespace tallio::test
