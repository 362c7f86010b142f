#include "history/UsageHistoryStore.h"

#include "history/HistorySchema.h"
#include "history/HistoryValues.h"
#include "model/Calendar.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallio {
namespace {

// The page cache, in KiB. A group of batches gets half as much again: a first import of a few
// GB places its events' 64-hex identifiers at random all over a primary-key index of 10 MiB or
// more, and every page of it that does not fit is written out and read back again and again
// until the group commits (4 GB of logs import 3-5% faster; a 16 MiB cache would make it 7%,
// but not within the import's 64 MB of memory).
constexpr int kCacheKiB = 8 << 10;
constexpr int kGroupCacheKiB = 12 << 10;
// While the event indexes are built: SQLite's sort behind each index keeps runs of up to the
// cache's size in memory and merges them; runs of a few MiB sort within the processor's
// caches, where one run of a 4 GB first import's 260,000 entries did not, and took twice as
// long.
constexpr int kIndexBuildCacheKiB = 2 << 10;

std::string cacheSizePragma(int kibibytes) { return "PRAGMA cache_size = -" + std::to_string(kibibytes); }

constexpr const char* kDailyColumns =
    "id, providerRawValue, day, inputTokens, cachedInputTokens, outputTokens, requestCount, costUSD, "
    "costSourceRawValue, topModel, unpricedTokens, dataOriginRawValue, modelTokens, isBackfill";

// The query that reads every event of one provider-day, in the C interface: it runs over
// every stored event of a touched day for each batch, so it skips the wrapper's per-column
// objects.
class DayEventsQuery final {
public:
    explicit DayEventsQuery(SQLite::Database& database) : database_(database) {
        const char* sql =
            "SELECT uncachedInputTokens, cacheReadTokens, cacheWriteTokens, outputTokens, requestCount, "
            "estimatedCostUSD, model FROM importedUsageEvent WHERE providerRawValue = ? AND day = ?";
        check(sqlite3_prepare_v3(database.getHandle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr));
    }
    ~DayEventsQuery() { sqlite3_finalize(statement_); }
    DayEventsQuery(const DayEventsQuery&) = delete;
    DayEventsQuery& operator=(const DayEventsQuery&) = delete;

    // Calls `row(statement)` for every event of the provider-day.
    template <typename Row>
    void forEach(const std::string& providerRawValue, const std::string& dayText, Row&& row) {
        struct Reset {
            sqlite3_stmt* statement;
            ~Reset() { sqlite3_reset(statement); }
        } reset{statement_};
        check(sqlite3_bind_text(statement_, 1, providerRawValue.data(), static_cast<int>(providerRawValue.size()),
                                SQLITE_STATIC));
        check(sqlite3_bind_text(statement_, 2, dayText.data(), static_cast<int>(dayText.size()), SQLITE_STATIC));
        int status = SQLITE_ROW;
        while ((status = sqlite3_step(statement_)) == SQLITE_ROW) row(statement_);
        if (status != SQLITE_DONE) check(status);
    }

private:
    void check(int status) const {
        if (status != SQLITE_OK) throw SQLite::Exception(database_.getHandle(), status);
    }

    SQLite::Database& database_;
    sqlite3_stmt* statement_ = nullptr;
};

// Resets a reused statement when its use ends, also when that use throws.
class StatementUse final {
public:
    explicit StatementUse(SQLite::Statement& statement) : statement_(statement) {}
    ~StatementUse() { statement_.tryReset(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    SQLite::Statement& statement_;
};

// What a batch inside a group of batches has changed so far, so that a batch that fails can
// be taken back alone: the rows it inserted and the stored figures of the rows it updated.
// A savepoint would do the same by copying every page the batch touches, and the events'
// random identifiers have each batch touch pages all over their index: on a 4 GB first
// import those copies took a tenth of the time.
struct BatchChanges {
    std::vector<int64_t> insertedRows;
    std::vector<ImportedUsageEvent> replacedFigures;  // id, model, counts and cost as stored before
};

template <typename T>
void bindOptional(SQLite::Statement& statement, int index, const std::optional<T>& value) {
    if (value) {
        statement.bind(index, *value);
    } else {
        statement.bind(index);
    }
}

void bindOptionalText(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value) {
        statement.bindNoCopy(index, *value);
    } else {
        statement.bind(index);
    }
}

// Binds an event's model, its four token counts, its request count and its cost, in that
// order, from parameter `first` on.
void bindModelAndUsage(SQLite::Statement& statement, int first, const ImportedUsageEvent& event) {
    bindOptionalText(statement, first, event.model);
    statement.bind(first + 1, event.uncachedInputTokens);
    statement.bind(first + 2, event.cacheReadTokens);
    statement.bind(first + 3, event.cacheWriteTokens);
    statement.bind(first + 4, event.outputTokens);
    statement.bind(first + 5, event.requestCount);
    bindOptional(statement, first + 6, event.estimatedCostUSD);
}

std::optional<std::string> optionalText(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

std::optional<int64_t> optionalInteger(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getInt64();
}

std::optional<double> optionalDouble(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getDouble();
}

Date dateColumn(const SQLite::Column& column) {
    const char* text = column.getText(nullptr);
    const auto date = text == nullptr
                          ? std::nullopt
                          : parseHistoryDateText(std::string_view(text, static_cast<size_t>(column.getBytes())));
    if (!date) {
        throw HistoryStoreError(std::string("Stored value of ") + column.getName() + " is not a readable time: \"" +
                                (text == nullptr ? "NULL" : text) + "\"");
    }
    return *date;
}

int64_t tokenTotal(int64_t uncached, int64_t cacheRead, int64_t cacheWrite, int64_t output) {
    return saturatingAdd(saturatingAdd(saturatingAdd(uncached, cacheRead), cacheWrite), output);
}

// The start of the local day of each event. Events of a batch mostly share a few days, so
// the interval of the last day found answers most of them without a time zone lookup.
class DayStarts final {
public:
    explicit DayStarts(Calendar calendar) : calendar_(std::move(calendar)) {}

    const Calendar& calendar() const { return calendar_; }

    Date startOfDay(Date time) {
        if (next_ && time >= start_ && time < *next_) return start_;
        start_ = calendar_.startOfDay(time);
        // No local day lasts 30 hours, so the day that holds this instant is the next one;
        // in a zone where it does (a repeated date), the cache is simply not used.
        const Date next = calendar_.startOfDay(start_.addingSeconds(30 * 3600));
        next_.reset();
        if (next > start_ && start_ <= time) next_ = next;
        return start_;
    }

private:
    Calendar calendar_;
    Date start_;
    std::optional<Date> next_;
};

// One provider-day touched by a batch, with the stored text of its day.
struct TouchedDay {
    std::string providerRawValue;
    std::string dayText;
    Date day;
};

// The exact sum of a set of doubles, kept as non-overlapping partial sums, so that adding
// and taking away values in any order gives the same, correctly rounded, total.
class ExactSum final {
public:
    void add(double x) {
        if (std::isnan(x)) return;
        if (std::isinf(x)) {
            (x > 0 ? positiveInfinities_ : negativeInfinities_) += 1;
            return;
        }
        size_t kept = 0;
        for (double y : partials_) {
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (lo != 0) partials_[kept++] = lo;
            x = hi;
        }
        partials_.resize(kept);
        partials_.push_back(x);
        if (!std::isfinite(x)) overflowed_ = true;
    }
    void subtract(double x) {
        if (std::isnan(x)) return;
        if (std::isinf(x)) {
            (x > 0 ? positiveInfinities_ : negativeInfinities_) -= 1;
            return;
        }
        add(-x);
    }

    double total() const {
        if (positiveInfinities_ > 0 && negativeInfinities_ > 0) return std::numeric_limits<double>::quiet_NaN();
        if (positiveInfinities_ > 0) return std::numeric_limits<double>::infinity();
        if (negativeInfinities_ > 0) return -std::numeric_limits<double>::infinity();
        if (overflowed_) return std::numeric_limits<double>::infinity();
        if (partials_.empty()) return 0;
        // Add the partials from the largest down, then round half-even on the last step.
        size_t n = partials_.size() - 1;
        double hi = partials_[n];
        double lo = 0;
        while (n > 0) {
            const double x = hi;
            const double y = partials_[--n];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0) break;
        }
        if (n > 0 && ((lo < 0 && partials_[n - 1] < 0) || (lo > 0 && partials_[n - 1] > 0))) {
            const double y = lo * 2;
            const double x = hi + y;
            if (y == x - hi) hi = x;
        }
        return hi;
    }

private:
    std::vector<double> partials_;
    int64_t positiveInfinities_ = 0;
    int64_t negativeInfinities_ = 0;
    bool overflowed_ = false;
};

// The sums of one provider-day's stored events. Counts are summed exactly (128 bits) and
// held at the 64-bit limits only when read, and the cost is an exact sum, so the totals do
// not depend on the order of the events: a batch can add its new events, and take away the
// old figures of an event it replaces, and get what summing every stored event gives.
struct DayTotals {
    using Wide = __int128;
    struct ModelTotal {
        Wide tokens = 0;
        int64_t events = 0;
    };
    struct Figures {
        int64_t uncached = 0, cacheRead = 0, cacheWrite = 0, output = 0, requests = 0;
        std::optional<double> cost;
        std::optional<std::string_view> model;  // the text must outlive the add or subtract
    };

    Wide input = 0, cached = 0, output = 0, requests = 0, unpriced = 0;
    ExactSum cost;
    int64_t events = 0;
    int64_t pricedEvents = 0;
    std::map<std::string, ModelTotal, std::less<>> models;

    void add(const Figures& f) { apply(f, 1); }
    void subtract(const Figures& f) { apply(f, -1); }

    static int64_t clamped(Wide value) {
        if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
        if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(value);
    }

private:
    void apply(const Figures& f, int sign) {
        const Wide total = Wide(f.uncached) + f.cacheRead + f.cacheWrite + f.output;
        const Wide cacheTokens = Wide(f.cacheRead) + f.cacheWrite;
        events += sign;
        input += sign * (Wide(f.uncached) + cacheTokens);
        cached += sign * cacheTokens;
        output += sign * Wide(f.output);
        requests += sign * Wide(f.requests);
        // SQLite stores a NaN as NULL, so a NaN cost counts as no cost here too.
        if (f.cost && !std::isnan(*f.cost)) {
            pricedEvents += sign;
            if (sign > 0) {
                cost.add(*f.cost);
            } else {
                cost.subtract(*f.cost);
            }
        } else {
            unpriced += sign * total;
        }
        if (f.model) {
            auto entry = models.find(*f.model);
            if (entry == models.end()) entry = models.emplace(std::string(*f.model), ModelTotal{}).first;
            entry->second.tokens += sign * total;
            entry->second.events += sign;
            if (entry->second.events == 0) models.erase(entry);
        }
    }
};

using DayKey = std::pair<std::string, std::string>;  // (provider text, stored day text)
using DayKeyView = std::pair<std::string_view, std::string_view>;

// Orders day keys and finds them by views, so a lookup copies no text.
struct DayKeyLess {
    using is_transparent = void;
    static DayKeyView view(const DayKey& key) { return {key.first, key.second}; }
    static DayKeyView view(const DayKeyView& key) { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return view(a) < view(b);
    }
};

// Every batch commits on its own, and its random 64-digit keys dirty pages all over the
// primary-key index. A write-ahead log turns each commit into one sequential append and
// syncs only at checkpoints (a crash of the process loses nothing committed; a power cut
// may lose the last commits, never consistency). Checkpoints run beside the writes (see
// BackgroundCheckpointer), and the page cache of 8 MiB holds the hot index pages while
// keeping the import's memory small.
// `createdAnew` tells whether the file held no event table before this opening: a new or
// empty file, or one whose schema never got that far, so no event can have been stored in it.
SQLite::Database openMigratedDatabase(const std::filesystem::path& path, bool& createdAnew) {
    // A store is used by one thread at a time, so its connection needs no locks of its own,
    // and nothing reads SQLite's memory statistics, whose upkeep takes a lock per allocation.
    static const int memoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)memoryStatisticsOff;  // refused when SQLite was already in use: no harm
    SQLite::Database database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    // A new file gets 16 KiB pages (an existing one keeps its own): a quarter as many pages
    // as SQLite's 4 KiB to fetch, log and copy for the same events, each logged with two
    // writes. 8 KiB pages made a first import of thousands of log files a twentieth faster,
    // 16 KiB pages a 4 GB dense one a further twentieth, with a sixth fewer system seconds.
    database.exec("PRAGMA page_size = 16384");
    database.exec("PRAGMA journal_mode = WAL");
    database.exec("PRAGMA synchronous = NORMAL");
    database.exec(cacheSizePragma(kCacheKiB));
    // A statement that may fail half-way keeps an undo record of the first image of every
    // page it changes; past 64 KiB SQLite moves that record to a temporary file. It only
    // serves to undo a failed statement, never to recover after a crash, so it stays in
    // memory (freed as the statement ends).
    database.exec("PRAGMA temp_store = MEMORY");
    createdAnew = !database.tableExists("importedUsageEvent");
    applyHistoryMigrations(database, historyMigrations());
    // A first import builds the event indexes after its events are in; a process that
    // ended before it got there left them missing.
    createMissingImportedUsageEventIndexes(database);
    return database;
}

// An exclusive lock on a file beside the database, held while the store is open. The store
// keeps each rebuilt day's sums in memory, so a second writer on the same file would leave
// rows that miss the other's events; a second opening, in this process or another, fails
// instead. The lock goes with the descriptor, so a crashed process leaves no stale lock.
class HistoryFileLock final {
public:
    explicit HistoryFileLock(const std::filesystem::path& databasePath) {
        const std::filesystem::path lockPath = databasePath.string() + ".lock";
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            throw HistoryStoreError("Cannot create the lock file " + lockPath.string() + ": " + std::strerror(errno));
        }
        int status = 0;
        do {
            status = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (status != 0 && errno == EINTR);
        if (status != 0) {
            const int error = errno;
            ::close(fd_);
            if (error == EWOULDBLOCK) {
                throw HistoryStoreError("The history database at " + databasePath.string() +
                                        " is already open in another store or process");
            }
            throw HistoryStoreError("Cannot lock " + lockPath.string() + ": " + std::strerror(error));
        }
    }
    ~HistoryFileLock() { ::close(fd_); }
    HistoryFileLock(const HistoryFileLock&) = delete;
    HistoryFileLock& operator=(const HistoryFileLock&) = delete;

private:
    int fd_ = -1;
};

// Copies committed pages from the write-ahead log into the database file on a thread of its
// own, on a connection of its own, while the store goes on writing: a passive checkpoint
// never blocks the writer and copies whatever it can. Making a long import durable at its
// end then has only its last pages left to copy, and once the log has been copied whole the
// writer starts it again from its beginning, rewriting pages the file already has instead of
// growing it. Failures are left to the store's own checkpoint, which reports them.
class BackgroundCheckpointer final {
public:
    explicit BackgroundCheckpointer(std::filesystem::path path) : path_(std::move(path)) {}
    ~BackgroundCheckpointer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    BackgroundCheckpointer(const BackgroundCheckpointer&) = delete;
    BackgroundCheckpointer& operator=(const BackgroundCheckpointer&) = delete;

    // Asks for a pass over what is committed now; the thread starts on the first request.
    void request() {
        {
            std::lock_guard lock(mutex_);
            requested_ = true;
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        changed_.notify_all();
    }

    // Returns once no pass runs or waits: a pass running beside the store's own checkpoint
    // would make that one fail as busy.
    void waitIdle() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !requested_ && !running_; });
    }

private:
    void run() {
        sqlite3* connection = nullptr;
        // A connection learns that the file is in write-ahead-log mode when it first reads it.
        if (sqlite3_open_v2(path_.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
                SQLITE_OK ||
            sqlite3_exec(connection, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(connection);
            connection = nullptr;
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return requested_ || stopping_; });
            if (stopping_) break;
            requested_ = false;
            running_ = true;
            lock.unlock();
            if (connection != nullptr) {
                sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            }
            lock.lock();
            running_ = false;
            changed_.notify_all();
        }
        lock.unlock();
        sqlite3_close(connection);
    }

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Writes the stored texts of an event's time and of its day's start over the two strings;
// false when either lies outside what the database can hold (a far-future time in a log,
// for one). `dayText` is kept when it already holds the text of `day` (`textDay`, when
// `textKnown`).
bool storableTimes(Date occurredAt, Date day, std::string& occurredAtText, std::string& dayText, Date& textDay,
                   bool& textKnown) {
    try {
        writeHistoryDateText(occurredAt, occurredAtText);
        if (!textKnown || textDay != day) {
            textKnown = false;
            writeHistoryDateText(day, dayText);
            textDay = day;
            textKnown = true;
        }
        return true;
    } catch (const HistoryStoreError&) {
        return false;
    }
}

// Fingerprints of the identifiers of the events this connection inserted since it built
// the event table itself. While that holds, an identifier whose fingerprint is missing is
// certainly not stored and needs no lookup before its insert; one whose fingerprint is
// there (a stored event, or another identifier with the same fingerprint) is looked up as
// before. An insert rolled back leaves its fingerprint behind, which costs only a lookup.
// Past about half a million identifiers the set is given up and every event is looked up.
class InsertedIdentifiers final {
public:
    explicit InsertedIdentifiers(bool complete) : complete_(complete) {}

    bool certainlyAbsent(std::string_view id) const {
        if (!complete_) return false;
        if (slots_.empty()) return true;
        const uint32_t print = fingerprint(id);
        for (size_t i = print & mask();; i = (i + 1) & mask()) {
            if (slots_[i] == 0) return true;
            if (slots_[i] == print) return false;
        }
    }

    void add(std::string_view id) {
        if (!complete_) return;
        if ((count_ + 1) * 2 > slots_.size()) {
            if (slots_.size() >= kMostSlots) {
                complete_ = false;
                std::vector<uint32_t>().swap(slots_);
                return;
            }
            std::vector<uint32_t> old = std::move(slots_);
            slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
            count_ = 0;
            for (const uint32_t print : old) {
                if (print != 0) place(print);
            }
        }
        place(fingerprint(id));
    }

private:
    static constexpr size_t kFirstSlots = size_t{1} << 12;
    static constexpr size_t kMostSlots = size_t{1} << 20;  // 4 MiB

    static uint32_t fingerprint(std::string_view id) {
        const auto hash = static_cast<uint32_t>(std::hash<std::string_view>()(id));
        return hash == 0 ? 1 : hash;  // 0 marks a free slot
    }
    size_t mask() const { return slots_.size() - 1; }
    void place(uint32_t print) {
        size_t i = print & mask();
        while (slots_[i] != 0) {
            if (slots_[i] == print) return;
            i = (i + 1) & mask();
        }
        slots_[i] = print;
        count_ += 1;
    }

    bool complete_;
    std::vector<uint32_t> slots_;
    size_t count_ = 0;
};

}  // namespace

struct UsageHistoryStore::Connection {
    explicit Connection(const std::filesystem::path& path)
        : lock(path),
          database(openMigratedDatabase(path, createdAnew)),
          selectEvent(database,
                      "SELECT providerRawValue, day, uncachedInputTokens, cacheReadTokens, cacheWriteTokens, "
                      "outputTokens, requestCount, estimatedCostUSD, model FROM importedUsageEvent WHERE id = ?"),
          insertEvent(database,
                      "INSERT INTO importedUsageEvent (id, providerRawValue, occurredAt, day, sessionID, "
                      "sourceFileName, model, uncachedInputTokens, cacheReadTokens, cacheWriteTokens, outputTokens, "
                      "requestCount, estimatedCostUSD) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          replaceEventUsage(database,
                            "UPDATE importedUsageEvent SET model = ?, uncachedInputTokens = ?, cacheReadTokens = ?, "
                            "cacheWriteTokens = ?, outputTokens = ?, requestCount = ?, estimatedCostUSD = ? "
                            "WHERE id = ?"),
          deleteEventRow(database, "DELETE FROM importedUsageEvent WHERE rowid = ?"),
          selectDayEvents(database),
          selectDailyCostSource(database, "SELECT costSourceRawValue FROM dailyUsage WHERE id = ?"),
          saveDaily(database, std::string("INSERT INTO dailyUsage (") + kDailyColumns +
                                  ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                                  "providerRawValue = excluded.providerRawValue, day = excluded.day, "
                                  "inputTokens = excluded.inputTokens, cachedInputTokens = excluded.cachedInputTokens, "
                                  "outputTokens = excluded.outputTokens, requestCount = excluded.requestCount, "
                                  "costUSD = excluded.costUSD, costSourceRawValue = excluded.costSourceRawValue, "
                                  "topModel = excluded.topModel, unpricedTokens = excluded.unpricedTokens, "
                                  "dataOriginRawValue = excluded.dataOriginRawValue, "
                                  "modelTokens = excluded.modelTokens, isBackfill = excluded.isBackfill"),
          selectDailySince(database,
                           std::string("SELECT ") + kDailyColumns + " FROM dailyUsage WHERE day >= ? ORDER BY day"),
          checkpointer(path) {
        const int64_t pageBytes = std::max<int64_t>(database.execAndGet("PRAGMA page_size").getInt64(), 512);
        backgroundLogPages = static_cast<int>(kBackgroundLogBytes / pageBytes);
        foregroundLogPages = static_cast<int>(kForegroundLogBytes / pageBytes);
        sqlite3_wal_hook(database.getHandle(), &Connection::logCommitted, this);
    }

    // After every commit, with the pages the log holds: from 4 MiB on, the background
    // checkpointer copies them; should the log still reach 64 MiB, the commit copies what it
    // can itself, as SQLite's automatic checkpoint would.
    static int logCommitted(void* self, sqlite3* handle, const char* name, int pages) {
        Connection& connection = *static_cast<Connection*>(self);
        if (pages >= connection.backgroundLogPages) connection.checkpointer.request();
        if (pages >= connection.foregroundLogPages) {
            sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        return SQLITE_OK;
    }

    void saveRow(const DailyUsageRecord& row);
    // Saves the daily row of a provider-day from its sums (read from storage when this
    // connection holds none for it); a day whose row holds an official cost is left alone.
    void rebuildDay(const TouchedDay& touched, const Calendar& calendar, UsageLogImportDatabaseResult& result);
    // Whether the row of a provider-day holds an official cost, which a rebuild leaves alone.
    bool officialDay(const std::string& rowID);
    // Rebuilds the rows of the open group's touched days, before the group commits.
    void rebuildGroupDays();
    // The sums of a provider-day this connection holds, or null.
    DayTotals* heldTotals(std::string_view providerRawValue, std::string_view dayText);
    DayTotals sumStoredEvents(const TouchedDay& touched);
    // After a batch failed and was rolled back: the held sums may count its events, and
    // when the database rolled the whole open group back with it, the group is lost.
    void forgetFailedBatch(bool inGroup);
    // Drops the held sums, which may count events that were rolled back.
    void forgetDayTotals();
    // Before a group begins: a first import into an empty event table stores its events
    // without the secondary indexes and builds them once at its end (sorting the stored
    // rows once costs far less than placing every event in four trees as it comes).
    void deferEventIndexesWhenEmpty();
    // Builds the indexes a first import left out; outside a group only.
    void restoreEventIndexes();
    // Gives the page cache its room while a group is open, and its usual size back after
    // (pages past that are freed then; after a commit or rollback all of them are clean).
    void setGroupCache(bool open);

    HistoryFileLock lock;
    bool createdAnew = false;
    bool groupOpen = false;                   // a group of batches shares one open transaction
    std::optional<DayStarts> groupDayStarts;  // the open group's calendar and its last day
    // The provider-days the open group's batches changed. Their rows are rebuilt once, when
    // the group commits, instead of after every batch: a day touched by hundreds of batches
    // of a first import is saved once per group, and every committed group still leaves
    // each of its days' rows summing all their stored events.
    std::map<DayKey, Date, DayKeyLess> groupDays;
    bool groupLost = false;  // the database rolled the open group back after a failure
    SQLite::Database database;
    SQLite::Statement selectEvent;
    SQLite::Statement insertEvent;
    SQLite::Statement replaceEventUsage;
    SQLite::Statement deleteEventRow;  // takes back a row a failed batch inserted
    DayEventsQuery selectDayEvents;
    SQLite::Statement selectDailyCostSource;
    SQLite::Statement saveDaily;
    SQLite::Statement selectDailySince;
    InsertedIdentifiers inserted{createdAnew};
    // Sums of the provider-days this connection has rebuilt, so that a batch applies its own
    // events (new ones, and the old and new figures of replaced ones) instead of reading every
    // event of the day again: rebuilding costs in step with the batch, not with the day. Only
    // this connection writes events; a failed write drops the sums, since it rolled back.
    std::map<DayKey, DayTotals, DayKeyLess> dayTotals;
    // Whether the event table may still be empty (looked at when a group begins until it
    // holds events), and whether its secondary indexes wait for the end of a first import.
    bool eventTableMayBeEmpty = true;
    bool eventIndexesDeferred = false;
    // Whether `dayTotals` holds the sums of every provider-day with stored events: true from
    // an empty table on while every event this connection stores is added to them, so a day
    // without held sums has none and is never summed from storage (a query that would scan
    // the whole table while its indexes are deferred).
    bool dayTotalsComplete = false;
    // The log sizes from which the background checkpointer copies it, and from which a
    // commit copies what it can itself, in pages of this file.
    static constexpr int64_t kBackgroundLogBytes = int64_t{4} << 20;
    static constexpr int64_t kForegroundLogBytes = int64_t{64} << 20;
    int backgroundLogPages = 0;
    int foregroundLogPages = 0;
    // Declared last: stopped before the database closes.
    BackgroundCheckpointer checkpointer;
};

UsageHistoryStore::UsageHistoryStore(const std::filesystem::path& databaseURL) {
    try {
        connection_ = std::make_unique<Connection>(databaseURL);
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError("Cannot open the history database at " + databaseURL.string() + ": " + error.what(),
                                error.getExtendedErrorCode());
    }
}

UsageHistoryStore::~UsageHistoryStore() = default;

bool UsageHistoryStore::createdAnew() const { return connection_->createdAnew; }

std::filesystem::path UsageHistoryStore::setAsideDamagedFile(const std::filesystem::path& databaseURL) {
    const HistoryFileLock lock(databaseURL);
    const std::string file = databaseURL.string();
    const std::filesystem::path kept = file + ".damaged";
    const auto fail = [&](const std::filesystem::path& path, const std::error_code& error) {
        throw HistoryStoreError("Cannot set the damaged history database aside: " + path.string() + ": " +
                                error.message());
    };
    std::error_code error;
    // The log and the journal first: left behind, either would be read into the new file.
    for (const char* suffix : {"-wal", "-journal"}) {
        const std::filesystem::path from = file + suffix;
        const std::filesystem::path to = kept.string() + suffix;
        if (std::filesystem::exists(from, error)) {
            std::filesystem::rename(from, to, error);
        } else if (!error) {
            std::filesystem::remove(to, error);  // an older copy's, which would pass for this one's
        }
        if (error) fail(from, error);
    }
    for (const std::string& index : {file + "-shm", kept.string() + "-shm"}) {
        std::filesystem::remove(index, error);
        if (error) fail(index, error);
    }
    std::filesystem::rename(databaseURL, kept, error);
    if (error) fail(databaseURL, error);
    return kept;
}

void UsageHistoryStore::makeDurable() {
    try {
        connection_->restoreEventIndexes();
        connection_->checkpointer.waitIdle();
        // Copies the log into the database, syncs the database file and empties the log.
        SQLite::Statement checkpoint(connection_->database, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (checkpoint.executeStep() && checkpoint.getColumn(0).getInt() != 0) {
            throw HistoryStoreError("Cannot write the history database's log through: another connection is using it",
                                    SQLITE_BUSY);
        }
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot write the history database's log through: ") + error.what(),
                                error.getExtendedErrorCode());
    }
}

void UsageHistoryStore::Connection::saveRow(const DailyUsageRecord& row) {
    const std::string dayText = historyDateText(row.day);
    StatementUse use(saveDaily);
    saveDaily.bindNoCopy(1, row.id);
    saveDaily.bindNoCopy(2, row.providerRawValue);
    saveDaily.bindNoCopy(3, dayText);
    saveDaily.bind(4, row.inputTokens);
    saveDaily.bind(5, row.cachedInputTokens);
    saveDaily.bind(6, row.outputTokens);
    bindOptional(saveDaily, 7, row.requestCount);
    bindOptional(saveDaily, 8, row.costUSD);
    bindOptionalText(saveDaily, 9, row.costSourceRawValue);
    bindOptionalText(saveDaily, 10, row.topModel);
    bindOptional(saveDaily, 11, row.unpricedTokens);
    bindOptionalText(saveDaily, 12, row.dataOriginRawValue);
    bindOptionalText(saveDaily, 13, row.modelTokens);
    bindOptional(saveDaily, 14, row.isBackfill ? std::optional<int>(*row.isBackfill ? 1 : 0) : std::nullopt);
    saveDaily.exec();
}

void UsageHistoryStore::saveDailySummaries(const std::vector<DailyUsageSummary>& summaries) {
    try {
        SQLite::Transaction transaction(connection_->database, SQLite::TransactionBehavior::IMMEDIATE);
        const Calendar calendar = Calendar::current();
        for (const DailyUsageSummary& summary : summaries) {
            connection_->saveRow(DailyUsageRecord::fromSummary(summary, calendar));
        }
        transaction.commit();
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot save daily summaries: ") + error.what(),
                                error.getExtendedErrorCode());
    }
}

DayTotals UsageHistoryStore::Connection::sumStoredEvents(const TouchedDay& touched) {
    DayTotals totals;
    selectDayEvents.forEach(touched.providerRawValue, touched.dayText, [&](sqlite3_stmt* row) {
        DayTotals::Figures figures{sqlite3_column_int64(row, 0),
                                   sqlite3_column_int64(row, 1),
                                   sqlite3_column_int64(row, 2),
                                   sqlite3_column_int64(row, 3),
                                   sqlite3_column_int64(row, 4),
                                   std::nullopt,
                                   std::nullopt};
        if (sqlite3_column_type(row, 5) != SQLITE_NULL) figures.cost = sqlite3_column_double(row, 5);
        if (sqlite3_column_type(row, 6) != SQLITE_NULL) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 6));
            figures.model = std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(row, 6)));
        }
        totals.add(figures);
    });
    return totals;
}

DayTotals* UsageHistoryStore::Connection::heldTotals(std::string_view providerRawValue, std::string_view dayText) {
    const auto found = dayTotals.find(DayKeyView{providerRawValue, dayText});
    return found == dayTotals.end() ? nullptr : &found->second;
}

void UsageHistoryStore::Connection::rebuildDay(const TouchedDay& touched, const Calendar& calendar,
                                               UsageLogImportDatabaseResult& result) {
    const auto provider = usageProviderKindFromRawValue(touched.providerRawValue);
    if (!provider) return;
    const DayKey key{touched.providerRawValue, touched.dayText};
    const std::string rowID = dailyRowIdentifier(touched.providerRawValue, touched.day);
    if (officialDay(rowID)) {
        // Held sums that every stored event reaches stay exact; others stop following it.
        if (!dayTotalsComplete) dayTotals.erase(key);
        return;
    }

    auto held = dayTotals.find(key);
    if (held == dayTotals.end()) {
        if (dayTotalsComplete) return;  // no stored event
        held = dayTotals.emplace(key, sumStoredEvents(touched)).first;
    }
    const DayTotals& totals = held->second;
    if (totals.events <= 0) return;

    DailyUsageSummary summary;
    summary.provider = *provider;
    summary.day = touched.day;
    summary.inputTokens = DayTotals::clamped(totals.input);
    summary.cachedInputTokens = DayTotals::clamped(totals.cached);
    summary.outputTokens = DayTotals::clamped(totals.output);
    summary.requestCount = DayTotals::clamped(totals.requests);
    if (totals.pricedEvents > 0) summary.costUSD = totals.cost.total();
    summary.costSource = UsageCostSource::estimated;
    if (!totals.models.empty()) {
        std::map<std::string, int64_t> models;
        const std::string* top = nullptr;
        int64_t topTokens = 0;
        for (const auto& [name, model] : totals.models) {
            const int64_t tokens = DayTotals::clamped(model.tokens);
            if (top == nullptr || tokens > topTokens) {
                top = &name;
                topTokens = tokens;
            }
            models.emplace(name, tokens);
        }
        summary.topModel = *top;
        summary.modelTokens = std::move(models);
    }
    const int64_t unpriced = DayTotals::clamped(totals.unpriced);
    if (unpriced > 0) summary.unpricedTokens = unpriced;
    summary.dataOrigin = UsageDataOrigin::localImport;

    saveRow(DailyUsageRecord::fromSummary(summary, calendar));
    result.daysUpdated += 1;
    result.updatedDayKeys.insert(dayKeyText(touched.providerRawValue, touched.day));
}

bool UsageHistoryStore::Connection::officialDay(const std::string& rowID) {
    StatementUse use(selectDailyCostSource);
    selectDailyCostSource.bindNoCopy(1, rowID);
    if (!selectDailyCostSource.executeStep()) return false;
    const SQLite::Column source = selectDailyCostSource.getColumn(0);
    return !source.isNull() && source.getString() == "official";
}

void UsageHistoryStore::Connection::forgetDayTotals() {
    dayTotals.clear();
    dayTotalsComplete = false;
}

void UsageHistoryStore::Connection::deferEventIndexesWhenEmpty() {
    if (eventIndexesDeferred || !eventTableMayBeEmpty) return;
    if (database.execAndGet("SELECT EXISTS (SELECT 1 FROM importedUsageEvent)").getInt() != 0) {
        eventTableMayBeEmpty = false;
        return;
    }
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    dropImportedUsageEventIndexes(database);
    transaction.commit();
    eventIndexesDeferred = true;
    dayTotals.clear();  // sums of days without events
    dayTotalsComplete = true;
}

void UsageHistoryStore::Connection::restoreEventIndexes() {
    if (!eventIndexesDeferred || groupOpen) return;
    // With temporary storage in memory, the sort behind each index holds every entry in an
    // allocation of its own; with files allowed it packs them into one buffer (spilling to a
    // temporary file only past the page cache's size), which builds the indexes a quarter
    // faster. The page cache, whose size bounds each run of the sort, is smaller meanwhile.
    // Statements keep their undo records in memory again afterwards, and the cache its size.
    database.exec("PRAGMA temp_store = FILE");
    struct UsualSettings {
        SQLite::Database& database;
        ~UsualSettings() {
            try {
                database.exec("PRAGMA temp_store = MEMORY");
                database.exec(cacheSizePragma(kCacheKiB));
            } catch (const SQLite::Exception&) {
            }
        }
    } restore{database};
    database.exec(cacheSizePragma(kIndexBuildCacheKiB));
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    createMissingImportedUsageEventIndexes(database);
    transaction.commit();
    eventIndexesDeferred = false;
    eventTableMayBeEmpty = false;
}

void UsageHistoryStore::Connection::setGroupCache(bool open) {
    try {
        database.exec(cacheSizePragma(open ? kGroupCacheKiB : kCacheKiB));
    } catch (const SQLite::Exception&) {
        // Only the cache's size stays as it was.
    }
}

void UsageHistoryStore::Connection::forgetFailedBatch(bool inGroup) {
    forgetDayTotals();
    if (inGroup && !groupOpen) {
        groupLost = true;
        setGroupCache(false);
        groupDays.clear();
        groupDayStarts.reset();
    }
}

void UsageHistoryStore::Connection::rebuildGroupDays() {
    if (groupDays.empty()) return;
    const Calendar calendar = groupDayStarts ? groupDayStarts->calendar() : Calendar::current();
    UsageLogImportDatabaseResult counted;  // each batch already reported its days
    for (const auto& [key, day] : groupDays) rebuildDay(TouchedDay{key.first, key.second, day}, calendar, counted);
    groupDays.clear();
}

namespace {

// The transaction of one batch: a transaction of its own, or, inside the open group of
// batches, the changes it records (BatchChanges). Rolled back unless committed: a batch of a
// group by taking its changes back; should that fail, or should a failure have made the
// database roll back the whole group (a full disk, an I/O error), the group is closed.
class BatchTransaction final {
public:
    BatchTransaction(SQLite::Database& database, bool& groupOpen, BatchChanges& changes,
                     SQLite::Statement& deleteRow, SQLite::Statement& replaceUsage)
        : database_(database),
          groupOpen_(groupOpen),
          changes_(changes),
          deleteRow_(deleteRow),
          replaceUsage_(replaceUsage) {
        if (!groupOpen_) database_.exec("BEGIN IMMEDIATE");
    }
    ~BatchTransaction() {
        if (committed_) return;
        try {
            if (sqlite3_get_autocommit(database_.getHandle()) != 0) {
                groupOpen_ = false;  // nothing is open any more
            } else if (groupOpen_) {
                takeBack();
            } else {
                database_.exec("ROLLBACK");
            }
        } catch (const SQLite::Exception&) {
            try {
                if (groupOpen_ && sqlite3_get_autocommit(database_.getHandle()) == 0) database_.exec("ROLLBACK");
            } catch (const SQLite::Exception&) {
            }
            groupOpen_ = false;  // the group could not be kept without this batch
        }
    }
    BatchTransaction(const BatchTransaction&) = delete;
    BatchTransaction& operator=(const BatchTransaction&) = delete;

    void commit() {
        if (!groupOpen_) database_.exec("COMMIT");
        committed_ = true;
    }

private:
    void takeBack() {
        for (auto row = changes_.insertedRows.rbegin(); row != changes_.insertedRows.rend(); ++row) {
            StatementUse use(deleteRow_);
            deleteRow_.bind(1, *row);
            deleteRow_.exec();
        }
        for (auto stored = changes_.replacedFigures.rbegin(); stored != changes_.replacedFigures.rend(); ++stored) {
            StatementUse use(replaceUsage_);
            bindModelAndUsage(replaceUsage_, 1, *stored);
            replaceUsage_.bindNoCopy(8, stored->id);
            replaceUsage_.exec();
        }
    }

    SQLite::Database& database_;
    bool& groupOpen_;
    BatchChanges& changes_;
    SQLite::Statement& deleteRow_;
    SQLite::Statement& replaceUsage_;
    bool committed_ = false;
};

}  // namespace

void UsageHistoryStore::beginBatchGroup() {
    if (connection_->groupOpen) return;
    try {
        connection_->deferEventIndexesWhenEmpty();
        connection_->database.exec("BEGIN IMMEDIATE");
        connection_->groupOpen = true;
        connection_->setGroupCache(true);
        connection_->groupDayStarts.emplace(Calendar::current());
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot start writing imported usage events: ") + error.what(),
                                error.getExtendedErrorCode());
    }
}

void UsageHistoryStore::commitBatchGroup() {
    Connection& c = *connection_;
    if (!c.groupOpen) {
        if (c.groupLost) {
            c.groupLost = false;
            throw HistoryStoreError("Cannot record imported usage events: the database rolled them back");
        }
        return;
    }
    try {
        c.rebuildGroupDays();
        c.database.exec("COMMIT");
        c.groupOpen = false;
        c.setGroupCache(false);
        c.groupDayStarts.reset();
    } catch (const SQLite::Exception& error) {
        rollbackBatchGroup();
        throw HistoryStoreError(std::string("Cannot record imported usage events: ") + error.what(),
                                error.getExtendedErrorCode());
    } catch (...) {
        rollbackBatchGroup();
        throw;
    }
}

void UsageHistoryStore::rollbackBatchGroup() {
    Connection& c = *connection_;
    c.forgetDayTotals();  // they counted what is rolled back
    c.groupDays.clear();
    c.groupLost = false;
    c.groupDayStarts.reset();
    if (!c.groupOpen) return;
    c.groupOpen = false;
    try {
        if (sqlite3_get_autocommit(c.database.getHandle()) == 0) c.database.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
    }
    c.setGroupCache(false);
}

UsageLogImportDatabaseResult UsageHistoryStore::recordImportedEvents(const std::vector<ImportedUsageEvent>& events) {
    UsageLogImportDatabaseResult result;
    if (events.empty()) return result;
    Connection& c = *connection_;
    const bool inGroup = c.groupOpen;
    try {
        BatchChanges changes;
        BatchTransaction transaction(c.database, c.groupOpen, changes, c.deleteEventRow, c.replaceEventUsage);
        // A group of batches takes the time zone once, when it begins.
        std::optional<DayStarts> ownDayStarts;
        DayStarts& dayStarts = c.groupDayStarts ? *c.groupDayStarts : ownDayStarts.emplace(Calendar::current());
        const Calendar& calendar = dayStarts.calendar();
        // Every provider-day the batch changed. The sums this connection holds for those days
        // follow each change at once; a day without held sums is summed from storage when
        // its row is rebuilt.
        std::map<DayKey, Date, DayKeyLess> touched;
        const auto touch = [&touched](std::string_view provider, std::string_view dayText, Date day) {
            auto entry = touched.find(DayKeyView{provider, dayText});
            if (entry == touched.end()) {
                entry = touched.emplace(DayKey{std::string(provider), std::string(dayText)}, day).first;
            }
            return &*entry;
        };
        const auto figuresOf = [](const ImportedUsageEvent& e) {
            return DayTotals::Figures{e.uncachedInputTokens,
                                      e.cacheReadTokens,
                                      e.cacheWriteTokens,
                                      e.outputTokens,
                                      e.requestCount,
                                      e.estimatedCostUSD,
                                      e.model ? std::optional<std::string_view>(*e.model) : std::nullopt};
        };
        // The events of this batch whose figures its rows now hold (inserted or replaced
        // here), with their provider-day: a response logged again later in the batch is
        // compared with them without reading the row back.
        struct Written {
            const ImportedUsageEvent* figures;
            const std::pair<const DayKey, Date>* day;
            bool pending = false;  // its row is inserted when the batch's events are all seen
        };
        std::unordered_map<std::string_view, Written> written;
        written.reserve(events.size());
        // Replaces the stored counts, cost and model of the event's row with its own.
        const auto replaceUsage = [&c](const ImportedUsageEvent& event) {
            StatementUse replace(c.replaceEventUsage);
            bindModelAndUsage(c.replaceEventUsage, 1, event);
            c.replaceEventUsage.bindNoCopy(8, event.id);
            c.replaceEventUsage.exec();
        };
        // The rows this batch adds are inserted once its events are all seen, with the figures
        // of the last growth of each: a response logged two or three times over, as most are,
        // then costs one insert and no update.
        struct PendingInsert {
            const ImportedUsageEvent* identity;  // the first record of the event
            const Written* written;              // its latest figures and its provider-day
            std::string occurredAtText;
        };
        std::vector<PendingInsert> pending;
        pending.reserve(events.size());
        std::string occurredAtText;
        std::string dayText;
        Date dayTextDay;
        bool dayTextKnown = false;

        for (const ImportedUsageEvent& event : events) {
            const int64_t total = tokenTotal(event.uncachedInputTokens, event.cacheReadTokens, event.cacheWriteTokens,
                                             event.outputTokens);
            if (const auto earlier = written.find(event.id); earlier != written.end()) {
                const ImportedUsageEvent& stored = *earlier->second.figures;
                if (total <= tokenTotal(stored.uncachedInputTokens, stored.cacheReadTokens, stored.cacheWriteTokens,
                                        stored.outputTokens)) {
                    continue;
                }
                // The same response logged again with grown usage: keep the larger figures.
                if (!earlier->second.pending) replaceUsage(event);
                const DayKey& key = earlier->second.day->first;
                if (DayTotals* totals = c.heldTotals(key.first, key.second)) {
                    totals->subtract(figuresOf(stored));
                    totals->add(figuresOf(event));
                }
                earlier->second.figures = &event;
                continue;
            }
            if (!c.inserted.certainlyAbsent(event.id)) {
                StatementUse use(c.selectEvent);
                c.selectEvent.bindNoCopy(1, event.id);
                if (c.selectEvent.executeStep()) {
                    const int64_t storedTotal =
                        tokenTotal(c.selectEvent.getColumn(2).getInt64(), c.selectEvent.getColumn(3).getInt64(),
                                   c.selectEvent.getColumn(4).getInt64(), c.selectEvent.getColumn(5).getInt64());
                    if (total <= storedTotal) continue;
                    // The same response logged again with grown usage: keep the larger figures.
                    std::string provider = c.selectEvent.getColumn(0).getString();
                    std::string storedDayText = c.selectEvent.getColumn(1).getString();
                    const Date day = dateColumn(c.selectEvent.getColumn(1));
                    ImportedUsageEvent before;  // the row's figures as stored
                    before.id = event.id;
                    before.uncachedInputTokens = c.selectEvent.getColumn(2).getInt64();
                    before.cacheReadTokens = c.selectEvent.getColumn(3).getInt64();
                    before.cacheWriteTokens = c.selectEvent.getColumn(4).getInt64();
                    before.outputTokens = c.selectEvent.getColumn(5).getInt64();
                    before.requestCount = c.selectEvent.getColumn(6).getInt64();
                    before.estimatedCostUSD = optionalDouble(c.selectEvent.getColumn(7));
                    before.model = optionalText(c.selectEvent.getColumn(8));
                    c.selectEvent.reset();
                    replaceUsage(event);
                    if (DayTotals* totals = c.heldTotals(provider, storedDayText)) {
                        totals->subtract(figuresOf(before));
                        totals->add(figuresOf(event));
                    }
                    written.emplace(event.id, Written{&event, touch(provider, storedDayText, day)});
                    // The update went through: a failure later in the batch puts these back.
                    if (inGroup) changes.replacedFigures.push_back(std::move(before));
                    continue;
                }
            }

            const Date day = dayStarts.startOfDay(event.occurredAt);
            if (!storableTimes(event.occurredAt, day, occurredAtText, dayText, dayTextDay, dayTextKnown)) {
                result.unusableEvents += 1;
                continue;
            }
            const std::string provider(rawValue(event.provider));  // short: held without an allocation
            c.inserted.add(event.id);
            result.insertedEvents += 1;
            if (!event.estimatedCostUSD) result.unpricedTokens = saturatingAdd(result.unpricedTokens, total);
            if (DayTotals* totals = c.heldTotals(provider, dayText)) {
                totals->add(figuresOf(event));
            } else if (c.dayTotalsComplete) {
                c.dayTotals.emplace(DayKey{provider, dayText}, DayTotals{}).first->second.add(figuresOf(event));
            }
            const Written& added =
                written.emplace(event.id, Written{&event, touch(provider, dayText, day), true}).first->second;
            pending.push_back(PendingInsert{&event, &added, occurredAtText});
        }
        for (const PendingInsert& row : pending) {
            const ImportedUsageEvent& event = *row.identity;
            const DayKey& key = row.written->day->first;
            StatementUse use(c.insertEvent);
            c.insertEvent.bindNoCopy(1, event.id);
            c.insertEvent.bindNoCopy(2, key.first);
            c.insertEvent.bindNoCopy(3, row.occurredAtText);
            c.insertEvent.bindNoCopy(4, key.second);
            bindOptionalText(c.insertEvent, 5, event.sessionID);
            c.insertEvent.bindNoCopy(6, event.sourceFileName);
            bindModelAndUsage(c.insertEvent, 7, *row.written->figures);
            c.insertEvent.exec();
            if (inGroup) changes.insertedRows.push_back(sqlite3_last_insert_rowid(c.database.getHandle()));
        }

        if (!inGroup) {
            for (const auto& [key, day] : touched) {
                c.rebuildDay(TouchedDay{key.first, key.second, day}, calendar, result);
            }
            transaction.commit();
        } else {
            // The rows are rebuilt when the group commits; the batch reports the days whose
            // rows that rebuild will save, as its own rebuild would have. A day already
            // waiting in the group was found not official then, and nothing in between
            // changes that.
            std::vector<std::pair<const DayKey*, Date>> waiting;
            for (const auto& [key, day] : touched) {
                const bool known = c.groupDays.find(key) != c.groupDays.end();
                if (!known && usageProviderKindFromRawValue(key.first)) {
                    if (c.officialDay(dailyRowIdentifier(key.first, day))) {
                        if (!c.dayTotalsComplete) c.dayTotals.erase(key);
                        continue;
                    }
                    waiting.emplace_back(&key, day);
                } else if (!known) {
                    continue;
                }
                result.daysUpdated += 1;
                result.updatedDayKeys.insert(dayKeyText(key.first, day));
            }
            transaction.commit();
            for (const auto& [key, day] : waiting) c.groupDays.emplace(*key, day);
        }
    } catch (const SQLite::Exception& error) {
        c.forgetFailedBatch(inGroup);
        throw HistoryStoreError(std::string("Cannot record imported usage events: ") + error.what(),
                                error.getExtendedErrorCode());
    } catch (...) {
        c.forgetFailedBatch(inGroup);
        throw;
    }
    return result;
}

std::vector<DailyUsageSummary> UsageHistoryStore::dailySummaries(Date since) {
    std::vector<DailyUsageSummary> summaries;
    Connection& c = *connection_;
    try {
        const std::string startText = historyDateText(Calendar::current().startOfDay(since));
        StatementUse use(c.selectDailySince);
        c.selectDailySince.bindNoCopy(1, startText);
        while (c.selectDailySince.executeStep()) {
            SQLite::Statement& s = c.selectDailySince;
            DailyUsageRecord row;
            row.id = s.getColumn(0).getString();
            row.providerRawValue = s.getColumn(1).getString();
            row.day = dateColumn(s.getColumn(2));
            row.inputTokens = s.getColumn(3).getInt64();
            row.cachedInputTokens = s.getColumn(4).getInt64();
            row.outputTokens = s.getColumn(5).getInt64();
            row.requestCount = optionalInteger(s.getColumn(6));
            row.costUSD = optionalDouble(s.getColumn(7));
            row.costSourceRawValue = optionalText(s.getColumn(8));
            row.topModel = optionalText(s.getColumn(9));
            row.unpricedTokens = optionalInteger(s.getColumn(10));
            row.dataOriginRawValue = optionalText(s.getColumn(11));
            row.modelTokens = optionalText(s.getColumn(12));
            if (const auto flag = optionalInteger(s.getColumn(13))) row.isBackfill = *flag != 0;
            if (auto summary = row.summary()) summaries.push_back(std::move(*summary));
        }
    } catch (const SQLite::Exception& error) {
        throw HistoryStoreError(std::string("Cannot read daily summaries: ") + error.what(),
                                error.getExtendedErrorCode());
    }
    return summaries;
}

}  // namespace tallio
