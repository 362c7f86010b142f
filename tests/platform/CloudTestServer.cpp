/*
 * Runs an in-process HTTP server on the loopback address that imitates a cloud record database's
 * web service for tests, with a few helpers around it. One background thread runs the httplib
 * accept loop, and each request goes from handle to respond to answer, which sends it to a
 * per-operation handler working on a per-user Database of zones and records. Each Database has a
 * sequence counter that every change bumps, and sync tokens are that counter written in decimal.
 * Test code arms failures, canned answers, holds, delays, hooks and endless paging through setters
 * that share one mutex with the request threads. Held requests wait on a condition variable until
 * released or until the destructor runs.
 */
#include "CloudTestServer.h"

#include <QByteArray>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>

#include <algorithm>
#include <stdexcept>

namespace tallio::test {

namespace {

// The service's own content type. (Given as the bare "application/json", the HTTP library
// would compress every answer for a client that accepts it, which costs more than the rest of
// a large answer's way.)
constexpr const char* jsonType = "application/json; charset=UTF-8";

// Builds the per-record error dictionary used by record results; retryAfter appears in it only
// when a value is given.
Json errorItem(const std::string& recordName, const std::string& code, std::optional<int> retryAfter = std::nullopt) {
    Json item{{"recordName", recordName}, {"serverErrorCode", code}, {"reason", "Injected or refused: " + code}};
    if (retryAfter) item["retryAfter"] = *retryAfter;
    return item;
}

// Returns an empty string for a non-object, a missing key or a non-string value, so callers cannot
// tell an absent field from an empty one.
std::string textOf(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

// A missing token reads as 0, meaning from the start; a token "12" reads as 12, and only changes
// with a sequence above 12 are reported.
uint64_t tokenValue(const Json& body) {
    const std::string token = textOf(body, "syncToken");
    return token.empty() ? 0 : std::stoull(token);
}

}  // namespace

// Every GET and POST path, whatever it is, goes to handle.
CloudTestServer::CloudTestServer() : server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Allows one request per connection, so each connection closes after its answer.
    server_->set_keep_alive_max_count(1);
    // Binds a kernel-chosen loopback port before the thread starts, so port_ is known by the time
    // the constructor returns and origin() is usable at once.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the cloud test server could not bind a port");
    // Serves on thread_; the constructor then spins until the server reports running, so no
    // request can arrive before the server is ready.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Sets stopping_ under the lock and wakes every held request before stopping the server, so
// handlers blocked in respond can return and the join below can finish.
CloudTestServer::~CloudTestServer() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
}

QUrl CloudTestServer::origin() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }

// The "development" environment matches the only path prefix handle accepts.
CloudWebConfiguration CloudTestServer::configuration(std::chrono::milliseconds timeout) const {
    CloudWebConfiguration configuration;
    configuration.origin = origin();
    configuration.containerIdentifier = containerIdentifier;
    configuration.environment = "development";
    configuration.apiToken = apiToken;
    configuration.timeout = timeout;
    return configuration;
}

// Each sign-in adds a new valid token without revoking earlier ones.
std::string CloudTestServer::signIn(const std::string& user) {
    const std::lock_guard lock(mutex_);
    user_ = user;
    const std::string token = nextWebAuthToken();
    validTokens_.insert(token);
    return token;
}

// Revokes every token issued so far, not just the latest.
void CloudTestServer::signOut() {
    const std::lock_guard lock(mutex_);
    user_.reset();
    validTokens_.clear();
}

// Keeps the valid tokens, so tokens issued earlier now reach the new user's database.
void CloudTestServer::switchAccount(const std::string& user) {
    const std::lock_guard lock(mutex_);
    user_ = user;
}

void CloudTestServer::setRotatesTokens(bool rotates) {
    const std::lock_guard lock(mutex_);
    rotates_ = rotates;
}

void CloudTestServer::setSignInPage(SignInPage page) {
    const std::lock_guard lock(mutex_);
    signInPage_ = std::move(page);
}

void CloudTestServer::setSignInPageAddress(std::string url) {
    const std::lock_guard lock(mutex_);
    signInPageAddress_ = std::move(url);
}

int CloudTestServer::signInPageVisits() const {
    const std::lock_guard lock(mutex_);
    return signInPageVisits_;
}

// Acts as the sign-in page: it signs in the page's user, issues a token and redirects with 302 to
// the callback. The token, or a forged one if set, is percent-encoded into the query so its '+',
// '/' and '=' survive. Without bringsToken the redirect carries no token, though the one issued
// stays valid.
void CloudTestServer::showSignInPage(httplib::Response& response) {
    const std::lock_guard lock(mutex_);
    ++signInPageVisits_;
    user_ = signInPage_.user;
    const std::string token = nextWebAuthToken();
    validTokens_.insert(token);
    std::string location = signInPage_.callback.toString(QUrl::FullyEncoded).toStdString();
    if (signInPage_.bringsToken) {
        const std::string brought = signInPage_.forgedToken.value_or(token);
        location += "?ckWebAuthToken=" + QUrl::toPercentEncoding(QString::fromStdString(brought)).toStdString();
    }
    response.status = 302;
    response.set_header("Location", location);
}

std::optional<std::string> CloudTestServer::currentUser() const {
    const std::lock_guard lock(mutex_);
    return user_;
}

// Bumps the sequence and overwrites the zone's log entry, so zoneLog keeps only each zone's latest
// change.
void CloudTestServer::touchZone(Database& database, const std::string& zone, bool deleted) {
    database.zoneLog[zone] = {++database.sequence, deleted};
}

// The counter is shared by all users, so tags are unique across databases.
std::string CloudTestServer::nextTag() { return "tag-" + std::to_string(++tagCounter_); }

// Web-auth tokens are base64 text: each one here holds the three characters that a query
// carries only when they are escaped.
std::string CloudTestServer::nextWebAuthToken() { return "Web+Auth/" + std::to_string(++tokenCounter_) + "=="; }

// Creating a zone that exists changes nothing; a new zone remembers the sequence of its creation.
void CloudTestServer::createZone(const std::string& user, const std::string& zone) {
    const std::lock_guard lock(mutex_);
    Database& database = databases_[user];
    if (database.zones.count(zone)) return;
    touchZone(database, zone, false);
    database.zones[zone].createdSequence = database.sequence;
}

// Erasing drops the zone's records with it; the deletion is logged only when the zone existed.
void CloudTestServer::deleteZone(const std::string& user, const std::string& zone) {
    const std::lock_guard lock(mutex_);
    Database& database = databases_[user];
    if (database.zones.erase(zone)) touchZone(database, zone, true);
}

bool CloudTestServer::hasZone(const std::string& user, const std::string& zone) const {
    const std::lock_guard lock(mutex_);
    const auto found = databases_.find(user);
    return found != databases_.end() && found->second.zones.count(zone);
}

// Seeds a record directly, skipping the change-tag checks that modifyRecords applies, and
// overwrites any record of that name, including a deleted one.
void CloudTestServer::putRecord(const std::string& user, const std::string& zone, const std::string& recordType,
                                const std::string& recordName, Json fields) {
    const std::lock_guard lock(mutex_);
    Database& database = databases_[user];
    // A missing zone is created first, so creation and record get separate sequences: from 4, the
    // zone is created at 5 and the record stored at 6.
    if (!database.zones.count(zone)) {
        touchZone(database, zone, false);
        database.zones[zone].createdSequence = database.sequence;
    }
    touchZone(database, zone, false);
    database.zones[zone].records[recordName] = StoredRecord{
        Json{
            {"recordName", recordName}, {"recordType", recordType}, {"recordChangeTag", nextTag()}, {"fields", fields}},
        database.sequence, false};
}

// Marks the record deleted and keeps it as a tombstone, so changes/zone can report the deletion;
// an absent or already deleted record is left alone.
void CloudTestServer::deleteRecord(const std::string& user, const std::string& zone, const std::string& recordName) {
    const std::lock_guard lock(mutex_);
    Database& database = databases_[user];
    auto found = database.zones.find(zone);
    if (found == database.zones.end()) return;
    auto record = found->second.records.find(recordName);
    if (record == found->second.records.end() || record->second.deleted) return;
    touchZone(database, zone, false);
    record->second.deleted = true;
    record->second.sequence = database.sequence;
}

// Deleted records read as absent.
std::optional<Json> CloudTestServer::record(const std::string& user, const std::string& zone,
                                            const std::string& recordName) const {
    const std::lock_guard lock(mutex_);
    const auto database = databases_.find(user);
    if (database == databases_.end()) return std::nullopt;
    const auto found = database->second.zones.find(zone);
    if (found == database->second.zones.end()) return std::nullopt;
    const auto record = found->second.records.find(recordName);
    if (record == found->second.records.end() || record->second.deleted) return std::nullopt;
    return record->second.dictionary;
}

// Lists only live records, leaving tombstones out.
std::vector<std::string> CloudTestServer::recordNames(const std::string& user, const std::string& zone) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    const auto database = databases_.find(user);
    if (database == databases_.end()) return names;
    const auto found = database->second.zones.find(zone);
    if (found == database->second.zones.end()) return names;
    for (const auto& [name, stored] : found->second.records) {
        if (!stored.deleted) names.push_back(name);
    }
    return names;
}

// Replaces any earlier failure for the operation; count is how many of the coming calls fail.
void CloudTestServer::failCalls(const std::string& operation, int status, const std::string& code, int count,
                                std::optional<int> retryAfter) {
    const std::lock_guard lock(mutex_);
    callFailures_[operation] = Failure{status, code, count, retryAfter};
}

// An empty code clears the injected failure for that record.
void CloudTestServer::failRecordSave(const std::string& recordName, const std::string& code,
                                     std::optional<int> retryAfter) {
    const std::lock_guard lock(mutex_);
    if (code.empty()) {
        saveFailures_.erase(recordName);
    } else {
        saveFailures_[recordName] = RecordFailure{code, retryAfter};
    }
}

// An empty code clears the injected failure, as for saves.
void CloudTestServer::failRecordDelete(const std::string& recordName, const std::string& code,
                                       std::optional<int> retryAfter) {
    const std::lock_guard lock(mutex_);
    if (code.empty()) {
        deleteFailures_.erase(recordName);
    } else {
        deleteFailures_[recordName] = RecordFailure{code, retryAfter};
    }
}

// Counts are taken in modifyRecords before any check, so operations in rejected batches count too.
int CloudTestServer::recordOperations(const std::string& recordName) const {
    const std::lock_guard lock(mutex_);
    const auto found = recordOperations_.find(recordName);
    return found == recordOperations_.end() ? 0 : found->second;
}

// Marks a name so that saves of it get CONFLICT and lookups get NOT_FOUND; nothing here removes
// the mark.
void CloudTestServer::conflictWithoutCopy(const std::string& recordName) {
    const std::lock_guard lock(mutex_);
    conflictsWithoutCopy_.insert(recordName);
}

// An empty code turns zone-create failures off again.
void CloudTestServer::failZoneSaves(const std::string& code) {
    const std::lock_guard lock(mutex_);
    zoneSaveFailure_ = code;
}

// A true flag makes respond reject the whole request with 400; a false flag lets zoneChanges
// reject only the zone entry carrying that token. changes/database carries one token, so its
// refusals are always whole.
void CloudTestServer::refuseSyncToken(const std::string& operation, const std::string& syncToken, bool wholeRequest) {
    const std::lock_guard lock(mutex_);
    refusedSyncTokens_[operation][syncToken] = wholeRequest || operation == "changes/database";
}

void CloudTestServer::acceptEverySyncToken() {
    const std::lock_guard lock(mutex_);
    refusedSyncTokens_.clear();
}

// Queued answers are served first in, first out, after the API-token, failure and sign-in checks.
void CloudTestServer::answerNext(const std::string& operation, Json body) {
    const std::lock_guard lock(mutex_);
    rawAnswers_[operation].push_back(std::move(body));
}

// Stores the pair as interval and number of leading blanks; it stays in force for every later call
// of the operation.
void CloudTestServer::trickleCalls(const std::string& operation, std::chrono::milliseconds interval, int count) {
    const std::lock_guard lock(mutex_);
    trickles_[operation] = {interval, count};
}

void CloudTestServer::setPageSize(size_t pageSize) {
    const std::lock_guard lock(mutex_);
    pageSize_ = pageSize;
}

// A non-positive perPage turns endless paging off; otherwise the page counter restarts at zero.
void CloudTestServer::pageWithoutEnd(const std::string& operation, int perPage, size_t payloadBytes) {
    const std::lock_guard lock(mutex_);
    if (perPage <= 0) {
        endless_.erase(operation);
    } else {
        endless_[operation] = Endless{perPage, payloadBytes, 0};
    }
}

int CloudTestServer::pagesWithoutEnd(const std::string& operation) const {
    const std::lock_guard lock(mutex_);
    const auto found = endless_.find(operation);
    return found == endless_.end() ? 0 : found->second.pages;
}

void CloudTestServer::delayCalls(const std::string& operation, std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex_);
    delays_[operation] = delay;
}

// Each call arms one hold, which catches one later request of that operation.
void CloudTestServer::hold(const std::string& operation) {
    const std::lock_guard lock(mutex_);
    ++holdsArmed_[operation];
}

int CloudTestServer::heldCount(const std::string& operation) const {
    const std::lock_guard lock(mutex_);
    const auto found = held_.find(operation);
    return found == held_.end() ? 0 : found->second;
}

// Releases are counted, so a release given before the request arrives lets the next held request
// pass at once.
void CloudTestServer::release(const std::string& operation) {
    {
        const std::lock_guard lock(mutex_);
        ++releases_[operation];
    }
    changed_.notify_all();
}

// Hooks wait until the next request of the operation, which runs all of them once.
void CloudTestServer::beforeNext(const std::string& operation, std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    hooks_[operation].push_back(std::move(hook));
}

// Lists every request that reached respond, including those refused afterwards.
std::vector<std::string> CloudTestServer::operations() const {
    const std::lock_guard lock(mutex_);
    return operations_;
}

// Counted once respond returns, which for a trickled answer is before its body has been streamed.
int CloudTestServer::answered(const std::string& operation) const {
    const std::lock_guard lock(mutex_);
    const auto found = answered_.find(operation);
    return found == answered_.end() ? 0 : found->second;
}

// Requests without a token record an empty string here.
std::vector<std::string> CloudTestServer::presentedTokens() const {
    const std::lock_guard lock(mutex_);
    return presentedTokens_;
}

void CloudTestServer::handle(const httplib::Request& request, httplib::Response& response) {
    // The sign-in page lives outside the database prefix and needs no API token.
    if (request.path == "/sign-in") return showSignInPage(response);
    // /database/1/<container>/<environment>/<database>/<operation>
    const std::string prefix = std::string("/database/1/") + containerIdentifier + "/development/";
    // Only this container and the development environment are served; anything else gets 404.
    if (request.path.rfind(prefix, 0) != 0) {
        response.status = 404;
        response.set_content(R"({"serverErrorCode":"NOT_FOUND","reason":"unknown path"})", jsonType);
        return;
    }
    // The database segment is skipped: "private/records/modify" after the prefix gives the
    // operation "records/modify", and text with no slash is taken whole.
    const std::string rest = request.path.substr(prefix.size());
    const auto slash = rest.find('/');
    const std::string operation = slash == std::string::npos ? rest : rest.substr(slash + 1);
    respond(request, operation, response);
    // Counted after respond has filled the response.
    const std::lock_guard lock(mutex_);
    ++answered_[operation];
}

// Logs and holds the request first, then checks in order: API token, injected call failures,
// sign-in, token rotation, canned answers, body parsing, endless paging, refused sync tokens and
// finally the database answer. An injected failure therefore hits even a signed-out client.
void CloudTestServer::respond(const httplib::Request& request, const std::string& operation,
                              httplib::Response& response) {
    const std::string token = request.get_param_value("ckWebAuthToken");

    std::vector<std::function<void()>> hooks;
    std::chrono::milliseconds delay{0};
    {
        std::unique_lock lock(mutex_);
        operations_.push_back(operation);
        presentedTokens_.push_back(token);
        // Takes every hook queued for the operation and leaves its list empty, so each hook runs
        // exactly once.
        hooks.swap(hooks_[operation]);
        if (auto found = delays_.find(operation); found != delays_.end()) delay = found->second;
        if (holdsArmed_[operation] > 0) {
            --holdsArmed_[operation];
            ++held_[operation];
            // The wait releases the mutex, so tests can inspect heldCount and call release
            // meanwhile; destruction also ends the wait without a release.
            changed_.wait(lock, [&] { return stopping_ || releases_[operation] > 0; });
            if (releases_[operation] > 0) --releases_[operation];
            --held_[operation];
        }
    }
    // Hooks and the delay run outside the lock, so a hook may call the server's own locking
    // methods without deadlock.
    for (auto& hook : hooks) hook();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    const std::lock_guard lock(mutex_);
    auto reply = [&response](int status, const Json& body) {
        response.status = status;
        response.set_content(body.dump(), jsonType);
    };
    if (request.get_param_value("ckAPIToken") != apiToken) {
        return reply(401, Json{{"serverErrorCode", "AUTHENTICATION_FAILED"}, {"reason", "bad API token"}});
    }
    // The entry stays once remaining reaches zero but has no further effect.
    if (auto failure = callFailures_.find(operation); failure != callFailures_.end() && failure->second.remaining > 0) {
        --failure->second.remaining;
        // An empty code answers with the status and an HTML body; the emptyBody code answers with
        // the status and no body at all.
        if (failure->second.code.empty() || failure->second.code == emptyBody) {
            response.status = failure->second.status;
            if (failure->second.code.empty()) response.set_content("<html>unavailable</html>", "text/html");
            return;
        }
        Json body{{"serverErrorCode", failure->second.code}, {"reason", "Injected failure"}};
        if (failure->second.retryAfter) body["retryAfter"] = *failure->second.retryAfter;
        return reply(failure->second.status, body);
    }
    // Both a signed-in user and a currently valid token are needed; the 421 answer points to the
    // configured sign-in address or to this server's own /sign-in.
    if (!user_ || !validTokens_.count(token)) {
        const std::string page =
            signInPageAddress_.empty() ? origin().toString().toStdString() + "/sign-in" : signInPageAddress_;
        return reply(421, Json{{"serverErrorCode", "AUTHENTICATION_REQUIRED"},
                               {"reason", "request needs authorization"},
                               {"redirectURL", page}});
    }
    // With rotation on, each authorised call consumes its token and hands back the next one in a
    // header, including calls that get canned or endless answers.
    if (rotates_) {
        validTokens_.erase(token);
        const std::string next = nextWebAuthToken();
        validTokens_.insert(next);
        response.set_header("X-Apple-CloudKit-Web-Auth-Token", next);
    }
    // Canned answers skip body parsing and the database entirely.
    if (auto raw = rawAnswers_.find(operation); raw != rawAnswers_.end() && !raw->second.empty()) {
        const Json answer = raw->second.front();
        raw->second.erase(raw->second.begin());
        return reply(200, answer);
    }
    Json body = Json::object();
    // An empty body stays an empty object, so GET requests pass parsing.
    if (!request.body.empty()) {
        try {
            body = Json::parse(request.body);
        } catch (const Json::exception&) {
            return reply(400, Json{{"serverErrorCode", "BAD_REQUEST"}, {"reason", "not JSON"}});
        }
    }
    // Endless paging takes over before refused tokens and the database are consulted.
    if (auto endless = endless_.find(operation); endless != endless_.end()) {
        return reply(200, endlessPage(operation, body, endless->second));
    }
    // changes/zone carries its token inside the first zone entry, other operations at the top
    // level; only whole-request refusals are handled here.
    if (auto refused = refusedSyncTokens_.find(operation); refused != refusedSyncTokens_.end()) {
        const Json& zones = body.value("zones", Json::array());
        const std::string carried =
            operation == "changes/zone" && !zones.empty() ? textOf(zones[0], "syncToken") : textOf(body, "syncToken");
        if (auto whole = refused->second.find(carried); whole != refused->second.end() && whole->second) {
            return reply(400, Json{{"serverErrorCode", "BAD_REQUEST"}, {"reason", "sync token not accepted"}});
        }
    }
    int status = 200;
    const Json result = answer(request.method, operation, body, *user_, status);
    // Streams count blanks before the JSON. With count 3, offsets 0, 1 and 2 each sleep an
    // interval and send one space, and offset 3 sends the whole JSON, which stays valid because
    // leading whitespace is allowed.
    if (auto trickle = trickles_.find(operation); trickle != trickles_.end()) {
        response.status = status;
        const int blanks = trickle->second.second;
        const std::string text = result.dump();
        response.set_content_provider(
            size_t(blanks) + text.size(), jsonType,
            [this, blanks, interval = trickle->second.first, text](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset < size_t(blanks)) {
                    std::this_thread::sleep_for(interval);
                    sink.write(" ", 1);
                    // Returning false ends the stream once the server is stopping.
                    return !stopping_;
                }
                // Writes the remaining JSON from the point the offset has reached.
                sink.write(text.data() + (offset - size_t(blanks)), text.size() - (offset - size_t(blanks)));
                return true;
            });
        return;
    }
    reply(status, result);
}

Json CloudTestServer::answer(const std::string& method, const std::string& operation, const Json& body,
                             const std::string& user, int& status) {
    // Indexing creates an empty database for a user seen for the first time.
    Database& database = databases_[user];
    if (operation == "users/caller") {
        if (method != "GET") {
            status = 400;
            return Json{{"serverErrorCode", "BAD_REQUEST"}, {"reason", "users/caller is a GET"}};
        }
        // "Array containing one user identity dictionary representing the current user."
        const std::string address = user.substr(user.rfind('_') + 1) + "@example.com";
        return Json{
            {"users", Json::array({Json{{"userRecordName", user}, {"lookupInfo", Json{{"emailAddress", address}}}}})}};
    }
    if (operation == "changes/database") return databaseChanges(database, body);
    if (operation == "changes/zone") return zoneChanges(database, body);
    if (operation == "records/modify") return modifyRecords(database, body, status);
    if (operation == "records/lookup") return lookupRecords(database, body);
    if (operation == "zones/modify") return modifyZones(database, body);
    status = 400;
    return Json{{"serverErrorCode", "BAD_REQUEST"}, {"reason", "unknown operation"}};
}

// The changes after `since` in the order they were made, at most one page of them; the page
// ends with its last change, or with the database's latest point when nothing is left.
template <typename Item>
std::vector<Item> CloudTestServer::page(std::vector<std::pair<uint64_t, Item>> changes, uint64_t latest,
                                        size_t pageSize, std::string& syncToken, bool& moreComing) {
    std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // With five changes and a page size of 2, moreComing is set and the first two are kept; the
    // token is the second one's sequence, so the next call resumes right after it.
    moreComing = changes.size() > pageSize;
    if (moreComing) changes.resize(pageSize);
    // When everything fits, the token is the database's latest sequence, so it advances even when
    // no changes were returned.
    syncToken = std::to_string(moreComing ? changes.back().first : latest);
    std::vector<Item> items;
    for (auto& change : changes) items.push_back(std::move(change.second));
    return items;
}

// zoneLog has one entry per zone, so a zone changed many times since the token appears once, at
// its latest change.
Json CloudTestServer::databaseChanges(Database& database, const Json& body) const {
    const uint64_t since = tokenValue(body);
    std::vector<std::pair<uint64_t, Json>> changes;
    for (const auto& [name, change] : database.zoneLog) {
        if (change.first <= since) continue;
        Json item{{"zoneID", Json{{"zoneName", name}, {"ownerRecordName", "_owner"}}}};
        if (change.second) item["deleted"] = true;
        changes.emplace_back(change.first, std::move(item));
    }
    std::string syncToken;
    bool moreComing = false;
    Json zones = Json::array();
    for (Json& item : page(std::move(changes), database.sequence, pageSize_, syncToken, moreComing)) {
        zones.push_back(std::move(item));
    }
    return Json{{"syncToken", syncToken}, {"moreComing", moreComing}, {"zones", zones}};
}

// Answers each requested zone separately, putting errors inside that zone's result rather than
// failing the request.
Json CloudTestServer::zoneChanges(Database& database, const Json& body) const {
    Json results = Json::array();
    for (const Json& request : body.value("zones", Json::array())) {
        const std::string name = textOf(request.value("zoneID", Json::object()), "zoneName");
        const auto zone = database.zones.find(name);
        if (zone == database.zones.end()) {
            results.push_back(Json{
                {"zoneID", Json{{"zoneName", name}}}, {"serverErrorCode", "ZONE_NOT_FOUND"}, {"reason", "no zone"}});
            continue;
        }
        // Any refusal registered for the token rejects just this zone here, whether or not it was
        // flagged for the whole request.
        if (auto refused = refusedSyncTokens_.find("changes/zone");
            refused != refusedSyncTokens_.end() && refused->second.count(textOf(request, "syncToken"))) {
            results.push_back(Json{{"zoneID", Json{{"zoneName", name}}},
                                   {"serverErrorCode", "BAD_REQUEST"},
                                   {"reason", "sync token not accepted"}});
            continue;
        }
        uint64_t since = tokenValue(request);
        // A token older than the zone's creation restarts from 0: with token 7 and a zone
        // recreated at 9, every record of the new zone is replayed.
        if (since < zone->second.createdSequence) since = 0;
        std::vector<std::pair<uint64_t, Json>> changes;
        for (const auto& [recordName, stored] : zone->second.records) {
            if (stored.sequence <= since) continue;
            // Tombstones carry only name, deleted flag and type.
            if (stored.deleted) {
                changes.emplace_back(stored.sequence, Json{{"recordName", recordName},
                                                           {"deleted", true},
                                                           {"recordType", stored.dictionary.value("recordType", "")}});
            } else {
                changes.emplace_back(stored.sequence, stored.dictionary);
            }
        }
        std::string syncToken;
        bool moreComing = false;
        Json records = Json::array();
        // The token uses the database-wide sequence, as all zones share one counter.
        for (Json& item : page(std::move(changes), database.sequence, pageSize_, syncToken, moreComing)) {
            records.push_back(std::move(item));
        }
        results.push_back(Json{{"zoneID", Json{{"zoneName", name}}},
                               {"syncToken", syncToken},
                               {"moreComing", moreComing},
                               {"records", records}});
    }
    return Json{{"zones", results}};
}

// Ignores the incoming token and counts calls instead: the third call with perPage 2 yields
// "endless.3.0" and "endless.3.1" under the token "endless-3", and moreComing stays true until the
// page number reaches endlessPageLimit.
Json CloudTestServer::endlessPage(const std::string& operation, const Json& body, Endless& endless) {
    const int number = ++endless.pages;
    const bool more = number < endlessPageLimit;
    const std::string syncToken = "endless-" + std::to_string(number);
    Json items = Json::array();
    for (int item = 0; item < endless.perPage; ++item) {
        const std::string name = "endless." + std::to_string(number) + "." + std::to_string(item);
        if (operation == "changes/database") {
            items.push_back(Json{{"zoneID", Json{{"zoneName", name}}}});
        } else {
            items.push_back(
                Json{{"recordName", name},
                     {"recordType", "DailyUsage"},
                     {"recordChangeTag", "tag"},
                     {"fields", Json{{"payload", cloudBytesField(std::string(endless.payloadBytes, 'x'))}}}});
        }
    }
    if (operation == "changes/database") {
        return Json{{"syncToken", syncToken}, {"moreComing", more}, {"zones", items}};
    }
    // Echoes the first requested zone's ID, or an empty object when none was given.
    const Json zones = body.value("zones", Json::array());
    const Json zoneID = zones.empty() ? Json::object() : zones[0].value("zoneID", Json::object());
    return Json{
        {"zones",
         Json::array({Json{{"zoneID", zoneID}, {"syncToken", syncToken}, {"moreComing", more}, {"records", items}}})}};
}

// The operation type is not inspected here, so every non-delete kind saves the same way. An
// injected failure wins first; then a marked name, a missing tag on an existing record, or a tag
// unlike the stored one gives CONFLICT. With "tag-4" stored, sending "tag-3" conflicts while
// "tag-4" saves under a new tag.
Json CloudTestServer::saveRecord(Database& database, Zone& zone, const Json& operation, std::string& failure) {
    const Json& record = operation.value("record", Json::object());
    const std::string name = textOf(record, "recordName");
    const std::string tag = textOf(record, "recordChangeTag");
    if (auto injected = saveFailures_.find(name); injected != saveFailures_.end()) {
        failure = injected->second.code;
        return errorItem(name, failure, injected->second.retryAfter);
    }
    auto existing = zone.records.find(name);
    const bool exists = existing != zone.records.end() && !existing->second.deleted;
    if (conflictsWithoutCopy_.count(name) || (tag.empty() && exists) ||
        (!tag.empty() && exists && textOf(existing->second.dictionary, "recordChangeTag") != tag)) {
        failure = "CONFLICT";
        return errorItem(name, failure);
    }
    // A tag for a record that is absent or deleted gives NOT_FOUND.
    if (!tag.empty() && !exists) {
        failure = "NOT_FOUND";
        return errorItem(name, failure);
    }
    Json stored{{"recordName", name},
                {"recordType", textOf(record, "recordType")},
                {"recordChangeTag", nextTag()},
                {"fields", record.value("fields", Json::object())}};
    // Each save takes its own sequence; the zone's log entry is updated once the batch ends.
    zone.records[name] = StoredRecord{stored, ++database.sequence, false};
    return stored;
}

// A first pass counts every named operation and rejects the batch with 400 on a repeated name
// before anything changes.
Json CloudTestServer::modifyRecords(Database& database, const Json& body, int& status) {
    const std::string zoneName = textOf(body.value("zoneID", Json::object()), "zoneName");
    const Json& operations = body.value("operations", Json::array());
    // "One operation per record is allowed in the operations dictionary."
    std::set<std::string> names;
    for (const Json& operation : operations) {
        const std::string name = textOf(operation.value("record", Json::object()), "recordName");
        ++recordOperations_[name];
        if (!names.insert(name).second) {
            status = 400;
            return Json{{"serverErrorCode", "BAD_REQUEST"}, {"reason", "more than one operation for " + name}};
        }
    }
    Json results = Json::array();
    auto zone = database.zones.find(zoneName);
    // A missing zone fails every operation with ZONE_NOT_FOUND while the request itself succeeds
    // with status 200.
    if (zone == database.zones.end()) {
        for (const Json& operation : operations) {
            results.push_back(
                errorItem(textOf(operation.value("record", Json::object()), "recordName"), "ZONE_NOT_FOUND"));
        }
        return Json{{"records", results}};
    }
    // "The default value is true. Note this property only applies to custom zones."
    const bool atomic = body.value("atomic", true);
    // A full copy of the database, so an atomic batch can be undone as one piece.
    const Database before = database;
    bool anyFailed = false;
    std::vector<bool> failed;
    for (const Json& operation : operations) {
        const std::string kind = textOf(operation, "operationType");
        const std::string name = textOf(operation.value("record", Json::object()), "recordName");
        std::string failure;
        // Deletes leave tombstones, and forceDelete is handled exactly like delete.
        if (kind == "delete" || kind == "forceDelete") {
            auto existing = zone->second.records.find(name);
            std::optional<int> retryAfter;
            if (auto injected = deleteFailures_.find(name); injected != deleteFailures_.end()) {
                failure = injected->second.code;
                retryAfter = injected->second.retryAfter;
            } else if (existing == zone->second.records.end() || existing->second.deleted) {
                failure = "NOT_FOUND";
            } else {
                existing->second.deleted = true;
                existing->second.sequence = ++database.sequence;
            }
            results.push_back(failure.empty() ? Json{{"recordName", name}, {"deleted", true}}
                                              : errorItem(name, failure, retryAfter));
        } else {
            results.push_back(saveRecord(database, zone->second, operation, failure));
        }
        failed.push_back(!failure.empty());
        anyFailed = anyFailed || !failure.empty();
    }
    // Rollback restores the copy and turns each successful item into ATOMIC_ERROR, while failed
    // items keep their own errors. tagCounter_ is not part of the copy, so tags spent by undone
    // saves are not reused.
    if (atomic && anyFailed) {
        database = before;
        for (size_t i = 0; i < results.size(); ++i) {
            if (!failed[i]) results[i] = errorItem(textOf(results[i], "recordName"), "ATOMIC_ERROR");
        }
        return Json{{"records", results}};
    }
    // Logs the zone once at the batch's last sequence, and only when something in it changed.
    if (database.sequence != before.sequence) database.zoneLog[zoneName] = {database.sequence, false};
    return Json{{"records", results}};
}

Json CloudTestServer::lookupRecords(Database& database, const Json& body) const {
    const std::string zoneName = textOf(body.value("zoneID", Json::object()), "zoneName");
    Json results = Json::array();
    const auto zone = database.zones.find(zoneName);
    for (const Json& request : body.value("records", Json::array())) {
        const std::string name = textOf(request, "recordName");
        if (zone == database.zones.end()) {
            results.push_back(errorItem(name, "ZONE_NOT_FOUND"));
            continue;
        }
        const auto found = zone->second.records.find(name);
        // Marked names read as NOT_FOUND even when a live record exists.
        if (conflictsWithoutCopy_.count(name) || found == zone->second.records.end() || found->second.deleted) {
            results.push_back(errorItem(name, "NOT_FOUND"));
        } else {
            results.push_back(found->second.dictionary);
        }
    }
    return Json{{"records", results}};
}

// Any kind other than create is treated as a delete.
Json CloudTestServer::modifyZones(Database& database, const Json& body) {
    Json results = Json::array();
    for (const Json& operation : body.value("operations", Json::array())) {
        const std::string kind = textOf(operation, "operationType");
        const Json zoneID = operation.value("zone", Json::object()).value("zoneID", Json::object());
        const std::string name = textOf(zoneID, "zoneName");
        // While a failure code is set, every create fails with it and nothing is changed.
        if (kind == "create" && !zoneSaveFailure_.empty()) {
            results.push_back(Json{{"zoneID", zoneID}, {"serverErrorCode", zoneSaveFailure_}, {"reason", "Injected"}});
        } else if (kind == "create") {
            // Creating an existing zone still reports success but leaves its log and records
            // untouched.
            if (!database.zones.count(name)) {
                touchZone(database, name, false);
                database.zones[name].createdSequence = database.sequence;
            }
            results.push_back(Json{{"zoneID", zoneID}});
        } else if (database.zones.erase(name)) {
            touchZone(database, name, true);
            results.push_back(Json{{"zoneID", zoneID}, {"deleted", true}});
        } else {
            results.push_back(Json{{"zoneID", zoneID}, {"serverErrorCode", "ZONE_NOT_FOUND"}, {"reason", "no zone"}});
        }
    }
    return Json{{"zones", results}};
}

// Base64-encodes the bytes into a BYTES field.
Json cloudBytesField(const std::string& bytes) {
    return Json{{"value", QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64().toStdString()},
                {"type", "BYTES"}};
}

Json cloudTimestampField(double unixSeconds) {
    // Converts to whole milliseconds, truncating toward zero: 1.9999 seconds becomes 1999.
    return Json{{"value", int64_t(unixSeconds * 1000.0)}, {"type", "TIMESTAMP"}};
}

std::optional<std::string> cloudPayloadOf(const Json& record) {
    if (!record.contains("fields") || !record["fields"].contains("payload")) return std::nullopt;
    // A payload without "value" reads as an empty string, so the result is an empty payload rather
    // than nullopt.
    const std::string text = record["fields"]["payload"].value("value", "");
    return QByteArray::fromBase64(QByteArray(text.data(), qsizetype(text.size()))).toStdString();
}

// Captures any exception from the task instead of letting it escape, then marks the run done and
// ends the waiting loop.
QCoro::Task<> detail::runVoid(QCoro::Task<>& task, std::exception_ptr& error, bool& done, QEventLoop& loop) {
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

void awaitTask(QCoro::Task<> task) {
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    QCoro::Task<> runner = detail::runVoid(task, error, done, loop);
    // When the runner has already finished, its quit came before any loop ran, so exec is skipped;
    // otherwise the nested loop runs until runVoid quits it.
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
}

// Returns 0 when nothing is thrown, the code of a CloudError, or -1 for any other exception.
int64_t thrownCloudCode(const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const CloudError& error) {
        return error.code();
    } catch (...) {
        return -1;
    }
}

// Waits for any navigation still running before the object goes away.
TestBrowser::~TestBrowser() { finish(); }

void TestBrowser::open(const QUrl& url) {
    // Joins the previous navigation first, so only one runs at a time.
    finish();
    thread_ = std::thread([this, start = url] {
        // Redirects are followed here, taking each address as it stands, as a browser does
        // (the client's own following would turn a "%2B" into a space).
        QUrl address = start;
        // Stays -1 when the first connection fails; a failure later in the chain keeps the last
        // redirect status.
        status_ = -1;
        // Follows at most five redirects; after the fifth the last 3xx status is what remains.
        for (int hop = 0; hop < 5; ++hop) {
            // Only host and port are used, with 80 when the address has none, so every hop is
            // plain HTTP.
            httplib::Client client(address.host().toStdString(), address.port(80));
            client.set_connection_timeout(std::chrono::seconds(5));
            client.set_read_timeout(std::chrono::seconds(5));
            // Sends path and query exactly as encoded, so escapes such as "%2B" reach the server
            // unchanged.
            const std::string target =
                address.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded).toStdString();
            const auto result = client.Get(target.empty() ? "/" : target);
            if (!result) return;
            status_ = result->status;
            if (status_ < 300 || status_ > 399 || !result->has_header("Location")) return;
            // fromEncoded keeps the Location's escapes rather than decoding them.
            address = QUrl::fromEncoded(QByteArray::fromStdString(result->get_header_value("Location")));
        }
    });
}

// Returns the status once the navigation thread has ended, so the value read is final.
int TestBrowser::finish() {
    if (thread_.joinable()) thread_.join();
    return status_;
}

// The probe stops listening when it goes out of scope at return, leaving the port unbound for the
// caller to use.
int freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0)) throw std::runtime_error("no free loopback port");
    return probe.serverPort();
}

}  // namespace tallio::test
