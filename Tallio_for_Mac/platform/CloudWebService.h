#pragma once

// The container's HTTPS web-services protocol: JSON over POST on
//     <origin>/database/1/<container>/<environment>/<database>/<operation>
// with the container's API token and the user's web-auth token as query items. A response
// may hand out a new web-auth token (header "X-Apple-CloudKit-Web-Auth-Token"); it replaces
// the one in use as soon as the answer's head arrives. Tokens and URLs are never logged.
//
// Each answer retires the web-auth token that was sent, so the service keeps one exchange on
// the wire at a time, and a call goes out only once the exchange before it has ended. A caller
// stops waiting after its deadline (`timeout`) or when its call group is cancelled; the
// exchange itself runs on in the background, for at most `transportTimeout`, so the token its
// answer brings is still kept.
//
// The web-auth token lives in memory and in the keyring (CloudWebAuthTokenStore), which is
// only ever called on worker threads and awaited within a bound (`keyringTimeout`): the event
// loop never waits on it. A call that starts a chain (the account check of each sync pass)
// reads the keyring again, so a sign-in or sign-out made by another process counts from then
// on; the calls after it use the token in memory. A token an answer hands out is written
// through to the keyring only over a token this service held (compare and set), so a sign-out
// or a new sign-in made meanwhile is never undone; the service then follows the keyring.
//
// Failures are thrown as CloudError: the server's error codes mapped onto the cloud layer's
// codes, network failures onto the temporary codes (3, 4), a cancelled call onto 20, a keyring
// that fails onto 36. Only the server's own "authentication required" forgets the session (in
// memory and, when it still holds it, in the keyring); a refused API token (code 5) keeps it.
// A whole answer that asks to wait ("retryAfter" of THROTTLED or TRY_AGAIN_LATER) holds back
// every call until then. Everything runs on the thread that owns the service (the GUI thread).

#include "model/Coding.h"
#include "platform/CloudRecords.h"

#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace tallio {

class UserDefaults;

// What a read of the kept web-auth token found: a token; none (nobody is signed in on this
// computer); or a failure of the keyring itself (not reachable, locked, no answer in time),
// which says nothing about whether a token is kept.
struct CloudWebAuthTokenRead final {
    enum class Kind { found, missing, failed };
    Kind kind = Kind::missing;
    std::string token;    // found
    std::string problem;  // failed: why, in words for a log or the user

    static CloudWebAuthTokenRead found(std::string token) { return {Kind::found, std::move(token), {}}; }
    static CloudWebAuthTokenRead missing() { return {}; }
    static CloudWebAuthTokenRead failed(std::string problem) { return {Kind::failed, {}, std::move(problem)}; }
    friend bool operator==(const CloudWebAuthTokenRead&, const CloudWebAuthTokenRead&) = default;
};

// Where the user's web-auth token is kept. Its operations block, so they are run only on
// worker threads (CloudWebAuthTokenKeeper); each gives up soon after `stop` is requested.
class CloudWebAuthTokenStore {
public:
    virtual ~CloudWebAuthTokenStore() = default;
    virtual CloudWebAuthTokenRead read(std::stop_token stop) const = 0;
    // Keeps `token` in place of any other; the problem when it was not kept.
    virtual std::optional<std::string> write(const std::string& token, std::stop_token stop) = 0;
    // Removes the token; the problem when one may still be kept.
    virtual std::optional<std::string> erase(std::stop_token stop) = 0;
};

// The token in memory only, for tests; load, save and remove are the test's own hands on it.
// It can be made to fail, or to hang until it is told to stop, as a keyring can.
class InMemoryWebAuthTokenStore final : public CloudWebAuthTokenStore {
public:
    explicit InMemoryWebAuthTokenStore(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}

    std::optional<std::string> load() const;
    void save(const std::string& token);
    void remove();
    // Every operation fails with `problem` from now on; none makes it work again.
    void fail(std::optional<std::string> problem);
    // Every operation waits until it is told to stop (and then fails) while `hangs` holds.
    void hang(bool hangs);
    // Operations asked of it, all kinds together.
    int operations() const;

    CloudWebAuthTokenRead read(std::stop_token stop) const override;
    std::optional<std::string> write(const std::string& token, std::stop_token stop) override;
    std::optional<std::string> erase(std::stop_token stop) override;

private:
    // The injected failure, after waiting out a hang; none when the operation may go on.
    std::optional<std::string> obstacle(std::unique_lock<std::mutex>& lock, std::stop_token stop) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::optional<std::string> token_;
    std::optional<std::string> failure_;
    bool hangs_ = false;
    mutable int operations_ = 0;
};

// The token in the Secret Service, one item per container (attribute "container"). A read
// never unlocks or prompts: a locked item, like a Secret Service that is not there or does not
// answer, is a failure of the keyring, and only a search that finds no item while no collection
// is locked means no token (a locked collection may hide its items from the search).
class SecretServiceWebAuthTokenStore final : public CloudWebAuthTokenStore {
public:
    explicit SecretServiceWebAuthTokenStore(std::string containerIdentifier)
        : containerIdentifier_(std::move(containerIdentifier)) {}
    CloudWebAuthTokenRead read(std::stop_token stop) const override;
    std::optional<std::string> write(const std::string& token, std::stop_token stop) override;
    std::optional<std::string> erase(std::stop_token stop) override;

private:
    std::string containerIdentifier_;
};

// A store as the event loop's thread uses it: each operation runs on a thread of its own and
// is awaited, never waited for; past its bound it is given up (its thread is told to stop) and
// counts as a failure of the keyring, as does one that cannot run or throws (with the
// exception's text). Operations run one after another in the order they were asked for, so a
// read never overtakes a write asked for before it; each one's turn ends however it ends.
class CloudWebAuthTokenKeeper final {
public:
    explicit CloudWebAuthTokenKeeper(std::shared_ptr<CloudWebAuthTokenStore> store) : store_(std::move(store)) {}

    QCoro::Task<CloudWebAuthTokenRead> read(std::chrono::milliseconds bound);
    QCoro::Task<std::optional<std::string>> write(std::string token, std::chrono::milliseconds bound);
    QCoro::Task<std::optional<std::string>> erase(std::chrono::milliseconds bound);
    // Compare and set, in one turn: when the store holds one of `ours`, keeps `next` there
    // instead (none: removes it). Returns what the store holds afterwards: `next` (or no token)
    // when it was replaced, the other content when it held none of ours (left as it is), or the
    // failure that stopped the read or the write.
    QCoro::Task<CloudWebAuthTokenRead> replace(std::set<std::string> ours, std::optional<std::string> next,
                                               std::chrono::milliseconds bound);

private:
    struct Turn;
    template <typename T>
    QCoro::Task<T> run(std::function<T(CloudWebAuthTokenStore&, std::stop_token)> work, T givenUp,
                       std::function<T(const std::string&)> failed, std::chrono::milliseconds bound);

    std::shared_ptr<CloudWebAuthTokenStore> store_;
    // The operation asked for last; the next one starts once it has ended.
    std::shared_ptr<Turn> last_;
};

// No answer of the protocol comes near this (a page of changes is at most a few hundred
// records); a larger one is not read to its end and fails with code 15, so a hostile or
// broken server cannot fill the memory. The same cap as for provider answers.
inline constexpr qint64 kMaximumCloudAnswerBytes = qint64(4) << 20;

struct CloudWebConfiguration final {
    static constexpr std::string_view apiTokenKey = "cloudKit.apiToken";
    static constexpr std::string_view signInCallbackKey = "cloudKit.signInCallbackURL";
    static constexpr std::chrono::milliseconds defaultTimeout{std::chrono::seconds(30)};
    static constexpr std::chrono::milliseconds defaultTransportTimeout{std::chrono::minutes(2)};
    static constexpr std::chrono::milliseconds defaultKeyringTimeout{std::chrono::seconds(5)};
    // The account commands' own keyring operations, which may wait for the user to answer the
    // keyring's unlock prompt.
    static constexpr std::chrono::milliseconds promptingKeyringTimeout{std::chrono::minutes(2)};

    QUrl origin;
    std::string containerIdentifier;
    std::string environment = "production";
    std::string apiToken;
    // How long a caller waits for its call.
    std::chrono::milliseconds timeout = defaultTimeout;
    // How long an exchange may run on the wire, also after its caller stopped waiting.
    std::chrono::milliseconds transportTimeout = defaultTransportTimeout;
    // How long the service waits for the keyring before it counts it as failed.
    std::chrono::milliseconds keyringTimeout = defaultKeyringTimeout;
    // Where the sign-in page sends the browser with the web-auth token: the address the
    // container's owner registered with the API token as its "URL redirect" sign-in callback.
    QUrl signInCallback = defaultSignInCallback();

    // The fixed HTTPS origin of the web services.
    static QUrl productionOrigin();
    // The API token built into this program: empty, so without a token in the settings the
    // account status reads "no account" and nothing is uploaded.
    static std::string builtInAPIToken();
    // http://127.0.0.1:28417/icloud-sign-in
    static QUrl defaultSignInCallback();
    // Production: the fixed origin; the API token from the settings (key apiTokenKey) or the
    // built-in one; the sign-in callback from the settings (key signInCallbackKey) or the
    // default one.
    static CloudWebConfiguration production(std::string containerIdentifier, const UserDefaults& defaults);
};

// Calls in flight that one owner (a sync engine) may cancel together.
class CloudCallGroup final {
public:
    // Every call of the group that is under way fails at once with code 20. An exchange
    // already on the wire is not aborted: it ends in the background, so that the token its
    // answer hands out is kept.
    void cancel();
    // How many calls the group keeps track of: at most those under way, so a group that lives
    // as long as its engine does not grow with every call it ever made.
    size_t trackedCalls() const { return calls_.size(); }

private:
    friend class CloudWebService;
    struct Call final {
        QPointer<QTimer> wake;  // resumes the waiting caller
        bool cancelled = false;
    };
    std::vector<std::weak_ptr<Call>> calls_;
};

// The signed-in user as users/caller names them: the user record's name and, when the answer
// gives one, words a person recognises (the name of a discoverable user, or the address or
// number the identity is looked up by).
struct CloudUserIdentity final {
    std::string userRecordName;
    std::optional<std::string> description;

    friend bool operator==(const CloudUserIdentity&, const CloudUserIdentity&) = default;
};

class CloudWebService final {
public:
    // Where a call takes the web-auth token from: the one in memory (read from the keyring only
    // when none was read yet), or the keyring, read again first (the start of a chain of calls).
    enum class TokenSource { memory, keyring };

    // What a sign-in check found: the user the token acts for and the token to keep (the one
    // the answer handed out, or the one checked when the answer handed out none).
    struct CheckedSignIn final {
        CloudUserIdentity user;
        std::string token;
    };

    CloudWebService(CloudWebConfiguration configuration, std::shared_ptr<CloudWebAuthTokenStore> tokens);
    ~CloudWebService();
    CloudWebService(const CloudWebService&) = delete;
    CloudWebService& operator=(const CloudWebService&) = delete;

    const CloudWebConfiguration& configuration() const { return configuration_; }

    // POSTs `body` to an operation ("records/modify") of a database ("private", "public"); a
    // null body makes it a GET. Returns the JSON of a 2xx answer; throws CloudError otherwise.
    QCoro::Task<Json> post(std::string database, std::string operation, Json body,
                           std::shared_ptr<CloudCallGroup> group = nullptr);
    // The same for a call that only means something for a signed-in user: none, and nothing
    // sent, unless both tokens are there (without them no call can act for a user). A keyring
    // that cannot be read is thrown as code 36, never taken for "no token".
    QCoro::Task<std::optional<Json>> postAsUser(std::string database, std::string operation, Json body,
                                                std::shared_ptr<CloudCallGroup> group = nullptr,
                                                TokenSource source = TokenSource::memory);

    // The address of the sign-in page: a call with the API token alone is answered with
    // "authentication required" and the page that gives out a web-auth token. None when the
    // server names no page; other failures are thrown.
    QCoro::Task<std::optional<QUrl>> signInPage();
    // Asks users/caller with `token` (neither kept nor kept afterwards): whom it acts for.
    // Throws CloudError: code 9 when the server does not take the token.
    QCoro::Task<CheckedSignIn> checkSignIn(std::string token);
    // Keeps `token` as the session, in the keyring (read back to confirm it) and in memory,
    // after the exchange under way; the problem when the keyring did not keep it (the session
    // in memory is then left as it was).
    QCoro::Task<std::optional<std::string>> keepSignIn(std::string token, std::chrono::milliseconds bound);
    // Forgets the session, in the keyring and in memory; the problem when the keyring may
    // still hold it.
    QCoro::Task<std::optional<std::string>> forgetSignIn(std::chrono::milliseconds bound);

    // The protocol's error code text ("CONFLICT") as a cloud-layer code.
    static int64_t errorCode(std::string_view serverErrorCode, int httpStatus);

private:
    struct Exchange;
    struct Session;
    // Which web-auth token a call presents: none, the session's, or one given for a check.
    enum class WebAuth { none, session, sessionRequired, given };
    struct Call final {
        std::string database;
        std::string operation;
        Json body;
        std::shared_ptr<CloudCallGroup> group;
        WebAuth webAuth = WebAuth::none;
        TokenSource source = TokenSource::memory;
        std::string givenToken;
    };

    // A 2xx answer and the web-auth token its head handed out, if any.
    struct Answer final {
        Json json;
        std::optional<std::string> handedOut;
    };

    // Waits for the exchange before it, then takes the web-auth token and sends; none when
    // the session is required and there is none (nothing is sent then). Throws failures.
    QCoro::Task<std::optional<Answer>> send(Call call);
    QUrl operationURL(const std::string& database, const std::string& operation,
                      const std::optional<std::string>& webAuthToken) const;
    // Puts a request on the wire for `exchange`, which keeps the token of the answer's head
    // (written through when the session's token was sent) and captures the answer when it
    // ends, whether or not anyone still waits for it.
    void start(const std::shared_ptr<Exchange>& exchange, const QNetworkRequest& request,
               const std::optional<QByteArray>& body, WebAuth webAuth, bool sentSession);
    // Writes a token an answer handed out through to the keyring, over one of the session's
    // (compare and set), and lets the session follow what the keyring holds; then lets the
    // exchange end.
    static QCoro::Task<> writeThrough(std::shared_ptr<Session> session, std::shared_ptr<CloudWebAuthTokenKeeper> keeper,
                                      std::string next, std::shared_ptr<Exchange> exchange,
                                      std::chrono::milliseconds bound);
    // Reads the keyring into the session; throws code 36 when it cannot be read.
    QCoro::Task<> loadSession();
    // Forgets a session the server refused, unless the keyring holds another one by now.
    QCoro::Task<> forgetRefusedToken(std::string token);
    // Waits until the exchange has ended (true), the deadline has passed (false) or the call
    // is cancelled (throws code 20).
    static QCoro::Task<bool> awaitEnd(std::shared_ptr<Exchange> exchange, std::shared_ptr<CloudCallGroup::Call> call,
                                      std::chrono::steady_clock::time_point deadline);
    // Waits until the exchanges put on the wire before have ended (true) or `deadline` has
    // passed (false); throws code 20 when the call is cancelled.
    QCoro::Task<bool> awaitLane(std::shared_ptr<CloudCallGroup::Call> call,
                                std::chrono::steady_clock::time_point deadline);
    // Waits for the exchange under way and takes its place with a turn of the caller's own,
    // which the caller ends; the next call waits for it.
    QCoro::Task<std::shared_ptr<Exchange>> takeTurn();

    CloudWebConfiguration configuration_;
    std::shared_ptr<CloudWebAuthTokenKeeper> keeper_;
    std::shared_ptr<Session> session_;
    // Owns every reply, so no exchange outlives the service.
    std::unique_ptr<QNetworkAccessManager> network_;
    // The last exchange put on the wire; the next one waits until it has ended.
    std::shared_ptr<Exchange> lane_;
    // The server asked to wait until then before anything more is sent (and with this code).
    std::optional<std::chrono::steady_clock::time_point> quietUntil_;
    int64_t quietCode_ = 0;
};

// The wait in seconds an answer or an item of one asks for ("retryAfter"), at most a day; none
// when it asks for none. The reference gives no unit for "the suggested time to wait"; it is
// read as seconds, as the system framework's retry-after value is.
std::optional<double> cloudRetryAfterOf(const Json& object);

// The signed-in user of a users/caller answer: the reference's form (a dictionary whose
// "users" holds one user identity, the record name in it or in its "lookupInfo") or a
// dictionary naming "userRecordName" itself. Throws DecodingError for anything else, an empty
// record name in either form included.
CloudUserIdentity cloudUserIdentityFromWeb(const Json& answer);

// The protocol's record dictionary and our records.
Json cloudRecordToWeb(const CloudRecord& record);
// Throws DecodingError when the dictionary is not a record of `zone`.
CloudRecord cloudRecordFromWeb(const JsonDecoder& decoder, const CloudRecordZoneID& zone);
Json cloudZoneIDToWeb(const CloudRecordZoneID& zone);
CloudRecordZoneID cloudZoneIDFromWeb(const JsonDecoder& decoder);

}  // namespace tallio
