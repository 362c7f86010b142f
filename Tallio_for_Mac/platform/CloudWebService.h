#pragma once

// The container's HTTPS web-services protocol: JSON over POST on
//     <origin>/database/1/<container>/<environment>/<database>/<operation>
// with the container's API token and the user's web-auth token as query items. A response
// may hand out a new web-auth token (header "X-Apple-CloudKit-Web-Auth-Token"); it replaces
// the stored one as soon as the answer's head arrives. Tokens and URLs are never logged.
//
// Each answer retires the web-auth token that was sent, so the service keeps one exchange on
// the wire at a time, and a call reads the stored token only once the exchange before it has
// ended. A caller stops waiting after its deadline (`timeout`) or when its call group is
// cancelled; the exchange itself runs on in the background, for at most `transportTimeout`,
// so the token its answer brings is still kept.
//
// Failures are thrown as CloudError: the server's error codes mapped onto the cloud layer's
// codes, network failures onto the temporary codes (3, 4), a cancelled call onto 20. A token
// the server refuses (authentication required or failed) is removed from its store.
// Everything runs on the thread that owns the service (the GUI thread).

#include "model/Coding.h"
#include "platform/CloudRecords.h"

#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace tallio {

class UserDefaults;

// Where the user's web-auth token is kept.
class CloudWebAuthTokenStore {
public:
    virtual ~CloudWebAuthTokenStore() = default;
    virtual std::optional<std::string> load() const = 0;
    virtual void save(const std::string& token) = 0;
    virtual void remove() = 0;
};

// The token in memory only, for tests.
class InMemoryWebAuthTokenStore final : public CloudWebAuthTokenStore {
public:
    explicit InMemoryWebAuthTokenStore(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}
    std::optional<std::string> load() const override { return token_; }
    void save(const std::string& token) override { token_ = token; }
    void remove() override { token_.reset(); }

private:
    std::optional<std::string> token_;
};

// The token in the Secret Service, one item per container (attribute "container"). No
// reachable Secret Service reads as no token, and a write that fails is dropped: the user
// then has to sign in again, which is what a lost token means anyway.
class SecretServiceWebAuthTokenStore final : public CloudWebAuthTokenStore {
public:
    explicit SecretServiceWebAuthTokenStore(std::string containerIdentifier)
        : containerIdentifier_(std::move(containerIdentifier)) {}
    std::optional<std::string> load() const override;
    void save(const std::string& token) override;
    void remove() override;

private:
    std::string containerIdentifier_;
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

    QUrl origin;
    std::string containerIdentifier;
    std::string environment = "production";
    std::string apiToken;
    // How long a caller waits for its call.
    std::chrono::milliseconds timeout = defaultTimeout;
    // How long an exchange may run on the wire, also after its caller stopped waiting.
    std::chrono::milliseconds transportTimeout = defaultTransportTimeout;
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

class CloudWebService final {
public:
    CloudWebService(CloudWebConfiguration configuration, CloudWebAuthTokenStore& tokens);
    ~CloudWebService();
    CloudWebService(const CloudWebService&) = delete;
    CloudWebService& operator=(const CloudWebService&) = delete;

    const CloudWebConfiguration& configuration() const { return configuration_; }

    // POSTs `body` to an operation ("records/modify") of a database ("private", "public"); a
    // null body makes it a GET. Returns the JSON of a 2xx answer; throws CloudError otherwise.
    QCoro::Task<Json> post(std::string database, std::string operation, Json body,
                           std::shared_ptr<CloudCallGroup> group = nullptr);
    // The same for a call that only means something for a signed-in user: none, and nothing
    // sent, unless both tokens are there (without them no call can act for a user).
    QCoro::Task<std::optional<Json>> postAsUser(std::string database, std::string operation, Json body,
                                                std::shared_ptr<CloudCallGroup> group = nullptr);

    // The address of the sign-in page: a call with the API token alone is answered with
    // "authentication required" and the page that gives out a web-auth token. None when the
    // server names no page; other failures are thrown.
    QCoro::Task<std::optional<QUrl>> signInPage();

    // The protocol's error code text ("CONFLICT") as a cloud-layer code.
    static int64_t errorCode(std::string_view serverErrorCode, int httpStatus);

private:
    struct Exchange;
    enum class WebAuth { none, ifStored, required };

    // Waits for the exchange before it, then reads the web-auth token once and sends; none
    // when `webAuth` is required and a token is missing (nothing is sent then).
    QCoro::Task<std::optional<Json>> send(std::string database, std::string operation, Json body,
                                          std::shared_ptr<CloudCallGroup> group, WebAuth webAuth);
    QUrl operationURL(const std::string& database, const std::string& operation,
                      const std::optional<std::string>& webAuthToken) const;
    // Puts a request on the wire; the exchange keeps the token of the answer's head and
    // captures the answer when it ends, whether or not anyone still waits for it.
    std::shared_ptr<Exchange> start(const QNetworkRequest& request, const std::optional<QByteArray>& body);
    // Removes a token the server refused, unless the store holds another one by now.
    void forgetRefusedToken(const std::string& token);
    // Waits until the exchange has ended (true), the deadline has passed (false) or the call
    // is cancelled (throws code 20).
    static QCoro::Task<bool> awaitEnd(std::shared_ptr<Exchange> exchange, std::shared_ptr<CloudCallGroup::Call> call,
                                      std::chrono::steady_clock::time_point deadline);

    CloudWebConfiguration configuration_;
    CloudWebAuthTokenStore& tokens_;
    // Owns every reply, so no exchange outlives the service.
    std::unique_ptr<QNetworkAccessManager> network_;
    // The last exchange put on the wire; the next one waits until it has ended.
    std::shared_ptr<Exchange> lane_;
};

// The protocol's record dictionary and our records.
Json cloudRecordToWeb(const CloudRecord& record);
// Throws DecodingError when the dictionary is not a record of `zone`.
CloudRecord cloudRecordFromWeb(const JsonDecoder& decoder, const CloudRecordZoneID& zone);
Json cloudZoneIDToWeb(const CloudRecordZoneID& zone);
CloudRecordZoneID cloudZoneIDFromWeb(const JsonDecoder& decoder);

}  // namespace tallio
