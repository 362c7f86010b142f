#pragma once

// A loopback server of the container's web-services protocol for the cloud layer's and the
// sync service's tests: per-account private databases of zones and records with change tags
// and tombstones, one change sequence per database serving as sync tokens, web-auth tokens
// that may rotate, users/caller answered in the reference's form (a "users" list holding the
// caller's identity), and injections (failed calls, per-record failures, a conflict whose server
// copy cannot be had, failed zone saves, refused sync tokens), latches that hold a call open,
// and hooks that run just before a call is handled (so another device can write between two
// calls).

#include "model/Coding.h"
#include "platform/CloudWebService.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QUrl>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tallio::test {

class CloudTestServer final {
public:
    static constexpr const char* containerIdentifier = "iCloud.com.fernwick.Tallio";
    static constexpr const char* apiToken = "test-api-token";

    // A record as stored: the protocol's record dictionary (recordName, recordType,
    // recordChangeTag, fields) and whether it is a tombstone.
    struct StoredRecord final {
        Json dictionary;
        uint64_t sequence = 0;
        bool deleted = false;
    };

    CloudTestServer();
    ~CloudTestServer();
    CloudTestServer(const CloudTestServer&) = delete;
    CloudTestServer& operator=(const CloudTestServer&) = delete;

    QUrl origin() const;
    // The configuration that reaches this server, with a short time-out unless told.
    CloudWebConfiguration configuration(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // --- the account the Mac's web-auth token acts for -------------------------------------
    // Signs the Mac in as `user`; returns the web-auth token to store.
    std::string signIn(const std::string& user);
    // Every token stops working (the server answers AUTHENTICATION_REQUIRED).
    void signOut();
    // The Mac's tokens now act for another account.
    void switchAccount(const std::string& user);
    // Hands out a new token with every authenticated answer and retires the old one.
    void setRotatesTokens(bool rotates);

    // The sign-in page ("<origin>/sign-in", which "authentication required" answers name):
    // opened by a browser, it signs `user` in and sends the browser on to `callback`, with the
    // new token as the query item ckWebAuthToken unless `bringsToken` is false; with
    // `forgedToken` it sends that instead, a token the server never gave out.
    struct SignInPage final {
        std::string user = "_alice";
        QUrl callback;
        bool bringsToken = true;
        std::optional<std::string> forgedToken = std::nullopt;
    };
    void setSignInPage(SignInPage page);
    // The address "authentication required" answers name instead of the server's own page.
    void setSignInPageAddress(std::string url);
    int signInPageVisits() const;
    std::optional<std::string> currentUser() const;

    // --- data, as another device writes it ---------------------------------------------------
    void createZone(const std::string& user, const std::string& zone);
    void deleteZone(const std::string& user, const std::string& zone);
    bool hasZone(const std::string& user, const std::string& zone) const;
    // Creates or replaces a record (new change tag) from its fields dictionary.
    void putRecord(const std::string& user, const std::string& zone, const std::string& recordType,
                   const std::string& recordName, Json fields);
    void deleteRecord(const std::string& user, const std::string& zone, const std::string& recordName);
    // The live record (not a tombstone); none when absent.
    std::optional<Json> record(const std::string& user, const std::string& zone, const std::string& recordName) const;
    // Names of the live records of a zone, sorted.
    std::vector<std::string> recordNames(const std::string& user, const std::string& zone) const;

    // --- injections ---------------------------------------------------------------------------
    // The next `count` calls of an operation ("records/modify", "users/caller", ...) answer
    // this HTTP status with this error code ("" for a body that is not the protocol's,
    // `emptyBody` for none), and with a retryAfter (seconds) when given.
    static constexpr const char* emptyBody = "(empty body)";
    void failCalls(const std::string& operation, int status, const std::string& serverErrorCode, int count = 1,
                   std::optional<int> retryAfter = std::nullopt);
    // Saves or deletes of a record answer this error code, with a retryAfter (seconds) when
    // given, until cleared ("" clears).
    void failRecordSave(const std::string& recordName, const std::string& serverErrorCode,
                        std::optional<int> retryAfter = std::nullopt);
    void failRecordDelete(const std::string& recordName, const std::string& serverErrorCode,
                          std::optional<int> retryAfter = std::nullopt);
    // How many operations of records/modify named a record, refused requests included.
    int recordOperations(const std::string& recordName) const;
    // Saves of a record meet a conflict, and its lookup finds nothing.
    void conflictWithoutCopy(const std::string& recordName);
    // Zone creations answer this error code ("" clears).
    void failZoneSaves(const std::string& serverErrorCode);
    // A sync token the server no longer accepts: every call of "changes/database" or
    // "changes/zone" that carries it is refused with BAD_REQUEST (the reference has no code of
    // its own for it), a zone's request in its result item, or with `wholeRequest` (always for
    // the database) the whole answer with 400.
    void refuseSyncToken(const std::string& operation, const std::string& syncToken, bool wholeRequest = false);
    void acceptEverySyncToken();
    // The next call of an operation answers 200 with this body, whatever it asked.
    void answerNext(const std::string& operation, Json body);
    // Answers each call of an operation slowly: a blank every `interval`, `count` times, then
    // the answer, so the connection never falls silent for long.
    void trickleCalls(const std::string& operation, std::chrono::milliseconds interval, int count);
    // Answers each call of an operation only after this long.
    void delayCalls(const std::string& operation, std::chrono::milliseconds delay);

    // --- paging ---------------------------------------------------------------------------------
    // changes/database and changes/zone answer at most this many changes at a time, with
    // moreComing set while more are left. Small unless told, so that every test's fetch pages.
    void setPageSize(size_t pageSize);
    // A server gone wrong: every call of "changes/database" or "changes/zone" answers
    // moreComing with a new sync token and `perPage` new zones or records (each record with a
    // payload of `payloadBytes`), until endlessPageLimit pages have gone out. 0 ends it.
    void pageWithoutEnd(const std::string& operation, int perPage, size_t payloadBytes = 0);
    int pagesWithoutEnd(const std::string& operation) const;
    static constexpr int endlessPageLimit = 120;

    // --- latches and hooks ----------------------------------------------------------------
    // The next call of `operation` waits until released.
    void hold(const std::string& operation);
    int heldCount(const std::string& operation) const;
    void release(const std::string& operation);
    // Runs once, on the server's thread, right before the next call of `operation` is handled.
    void beforeNext(const std::string& operation, std::function<void()> hook);

    // Calls received, by operation, in order.
    std::vector<std::string> operations() const;
    // Calls of an operation whose answer is made (its body may still be on its way).
    int answered(const std::string& operation) const;
    // The query item ckWebAuthToken of every call, in order, decoded as a web server decodes a
    // query (a "+" reads as a space).
    std::vector<std::string> presentedTokens() const;

private:
    struct Zone final {
        uint64_t createdSequence = 0;
        std::map<std::string, StoredRecord> records;
    };
    struct Database final {
        uint64_t sequence = 0;
        std::map<std::string, Zone> zones;
        std::map<std::string, std::pair<uint64_t, bool>> zoneLog;  // zone: last change, deleted
    };
    struct Failure final {
        int status = 500;
        std::string code;
        int remaining = 0;
        std::optional<int> retryAfter;
    };

    void handle(const httplib::Request& request, httplib::Response& response);
    void respond(const httplib::Request& request, const std::string& operation, httplib::Response& response);
    void showSignInPage(httplib::Response& response);
    Json answer(const std::string& method, const std::string& operation, const Json& body, const std::string& user,
                int& status);
    struct Endless final {
        int perPage = 0;
        size_t payloadBytes = 0;
        int pages = 0;
    };
    template <typename Item>
    static std::vector<Item> page(std::vector<std::pair<uint64_t, Item>> changes, uint64_t latest, size_t pageSize,
                                  std::string& syncToken, bool& moreComing);
    static Json endlessPage(const std::string& operation, const Json& body, Endless& endless);
    Json databaseChanges(Database& database, const Json& body) const;
    Json zoneChanges(Database& database, const Json& body) const;
    Json modifyRecords(Database& database, const Json& body, int& status);
    Json lookupRecords(Database& database, const Json& body) const;
    Json modifyZones(Database& database, const Json& body);
    Json saveRecord(Database& database, Zone& zone, const Json& operation, std::string& failure);
    void touchZone(Database& database, const std::string& zone, bool deleted);
    std::string nextTag();
    std::string nextWebAuthToken();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Database> databases_;
    std::optional<std::string> user_;
    std::set<std::string> validTokens_;
    bool rotates_ = false;
    SignInPage signInPage_;
    std::string signInPageAddress_;
    int signInPageVisits_ = 0;
    uint64_t tokenCounter_ = 0;
    uint64_t tagCounter_ = 0;
    std::map<std::string, Failure> callFailures_;
    struct RecordFailure final {
        std::string code;
        std::optional<int> retryAfter;
    };
    std::map<std::string, RecordFailure> saveFailures_;
    std::map<std::string, RecordFailure> deleteFailures_;
    std::map<std::string, int> recordOperations_;
    std::set<std::string> conflictsWithoutCopy_;
    std::string zoneSaveFailure_;
    std::map<std::string, std::map<std::string, bool>> refusedSyncTokens_;  // operation: token: whole request
    std::map<std::string, std::chrono::milliseconds> delays_;
    size_t pageSize_ = 3;
    std::map<std::string, Endless> endless_;
    std::map<std::string, std::vector<Json>> rawAnswers_;
    std::map<std::string, std::pair<std::chrono::milliseconds, int>> trickles_;
    std::map<std::string, int> holdsArmed_;
    std::map<std::string, int> held_;
    std::map<std::string, int> releases_;
    bool stopping_ = false;
    std::map<std::string, std::vector<std::function<void()>>> hooks_;
    std::vector<std::string> operations_;
    std::map<std::string, int> answered_;
    std::vector<std::string> presentedTokens_;
};

// A record's "payload" bytes field as the protocol writes it.
Json cloudBytesField(const std::string& bytes);
Json cloudTimestampField(double unixSeconds);
// The bytes of a stored record's "payload" field; none when absent.
std::optional<std::string> cloudPayloadOf(const Json& record);

// A browser for sign-in tests: opens an address on a thread of its own and follows
// redirects, also to other ports of 127.0.0.1, as a browser sent to a sign-in page does.
class TestBrowser final {
public:
    TestBrowser() = default;
    ~TestBrowser();
    TestBrowser(const TestBrowser&) = delete;
    TestBrowser& operator=(const TestBrowser&) = delete;

    void open(const QUrl& url);
    // Waits for the last page opened; its final HTTP status, or -1 when no answer came.
    int finish();

private:
    std::thread thread_;
    int status_ = -1;
};

// A port of 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();

namespace detail {
template <typename T>
QCoro::Task<> runInto(QCoro::Task<T>& task, std::optional<T>& value, std::exception_ptr& error, bool& done,
                      QEventLoop& loop) {
    try {
        value.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
QCoro::Task<> runVoid(QCoro::Task<>& task, std::exception_ptr& error, bool& done, QEventLoop& loop);
}  // namespace detail

// Runs the event loop until `task` has finished; returns its value or rethrows its error.
template <typename T>
T awaitTask(QCoro::Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    QCoro::Task<> runner = detail::runInto(task, value, error, done, loop);
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}
void awaitTask(QCoro::Task<> task);

// The cloud error code that `body` throws: 0 when it throws nothing, -1 for anything but a
// CloudError.
int64_t thrownCloudCode(const std::function<void()>& body);

}  // namespace tallio::test
