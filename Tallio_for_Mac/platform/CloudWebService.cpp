#include "platform/CloudWebService.h"

#include "platform/SecretServiceCalls.h"
#include "platform/UserDefaults.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace tallio {

namespace {

constexpr char webAuthTokenHeader[] = "X-Apple-CloudKit-Web-Auth-Token";

using Clock = std::chrono::steady_clock;

CloudError timedOut() { return CloudError(CloudErrorCode::networkFailure, "The request timed out."); }

CloudError transportFailure(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::OperationCanceledError:  // the transport bound aborts the exchange
        case QNetworkReply::TimeoutError:
            return timedOut();
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
            return CloudError(CloudErrorCode::networkUnavailable, "The network is unavailable.");
        default:
            return CloudError(CloudErrorCode::networkFailure, "The network connection failed.");
    }
}

// Qt reports a 4xx or 5xx answer as an error of 100 and above while still giving the
// status; errors below 100 mean the exchange itself broke.
bool isCompleteAnswer(QNetworkReply::NetworkError error, const QVariant& status) {
    return status.isValid() && (error == QNetworkReply::NoError || error >= 100);
}

CloudError serverFailure(int status, const QByteArray& body) {
    std::string serverCode;
    std::string reason = "The server refused the request (HTTP " + std::to_string(status) + ").";
    std::optional<std::string> redirectURL;
    std::optional<double> retryAfter;
    try {
        const Json document = parseJson(std::string_view(body.constData(), size_t(body.size())));
        const JsonDecoder decoder(document);
        if (document.is_object()) {
            serverCode = decoder.decodeIfPresent<std::string>("serverErrorCode").value_or("");
            if (auto text = decoder.decodeIfPresent<std::string>("reason")) reason = *text;
            redirectURL = decoder.decodeIfPresent<std::string>("redirectURL");
            retryAfter = cloudRetryAfterOf(document);
        }
    } catch (const DecodingError&) {
    }
    CloudError error(CloudWebService::errorCode(serverCode, status), reason);
    error.setRedirectURL(std::move(redirectURL));
    error.setRetryAfter(retryAfter);
    return error;
}

CloudError malformedCaller() {
    return CloudError(CloudErrorCode::serverRejectedRequest, "The server's answer does not name the signed-in user.");
}

QString toQString(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// What an operation of the keyring that did not end within `bound` gives.
std::string keyringSilence(std::chrono::milliseconds bound) {
    return "The keyring did not answer within " + std::to_string(bound.count()) + " ms.";
}

// What an operation of the keyring that could not run, or ended in an exception, gives.
std::string keyringFault(const std::string& what) { return "The keyring could not be used: " + what; }
CloudWebAuthTokenRead failedRead(const std::string& what) { return CloudWebAuthTokenRead::failed(keyringFault(what)); }

}  // namespace

// --- the kept token ------------------------------------------------------------------------

std::optional<std::string> InMemoryWebAuthTokenStore::load() const {
    const std::lock_guard lock(mutex_);
    return token_;
}

void InMemoryWebAuthTokenStore::save(const std::string& token) {
    const std::lock_guard lock(mutex_);
    token_ = token;
}

void InMemoryWebAuthTokenStore::remove() {
    const std::lock_guard lock(mutex_);
    token_.reset();
}

void InMemoryWebAuthTokenStore::fail(std::optional<std::string> problem) {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(problem);
}

void InMemoryWebAuthTokenStore::hang(bool hangs) {
    {
        const std::lock_guard lock(mutex_);
        hangs_ = hangs;
    }
    changed_.notify_all();
}

int InMemoryWebAuthTokenStore::operations() const {
    const std::lock_guard lock(mutex_);
    return operations_;
}

std::optional<std::string> InMemoryWebAuthTokenStore::obstacle(std::unique_lock<std::mutex>& lock,
                                                               std::stop_token stop) const {
    ++operations_;
    if (hangs_ && !changed_.wait(lock, stop, [this] { return !hangs_; })) return "The keyring did not answer.";
    return failure_;
}

CloudWebAuthTokenRead InMemoryWebAuthTokenStore::read(std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    if (auto problem = obstacle(lock, stop)) return CloudWebAuthTokenRead::failed(*problem);
    return token_ ? CloudWebAuthTokenRead::found(*token_) : CloudWebAuthTokenRead::missing();
}

std::optional<std::string> InMemoryWebAuthTokenStore::write(const std::string& token, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (auto problem = obstacle(lock, stop)) return problem;
    token_ = token;
    return std::nullopt;
}

std::optional<std::string> InMemoryWebAuthTokenStore::erase(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (auto problem = obstacle(lock, stop)) return problem;
    token_.reset();
    return std::nullopt;
}

// The keeper's turn of one operation: the next one waits for its end.
struct CloudWebAuthTokenKeeper::Turn final {
    Turn() { promise.start(); }
    ~Turn() { end(); }
    void end() {
        if (ended) return;
        ended = true;
        promise.finish();
    }

    QPromise<void> promise;
    bool ended = false;
};

template <typename T>
QCoro::Task<T> CloudWebAuthTokenKeeper::run(std::function<T(CloudWebAuthTokenStore&, std::stop_token)> work, T givenUp,
                                            std::function<T(const std::string&)> failed,
                                            std::chrono::milliseconds bound) {
    auto turn = std::make_shared<Turn>();
    const std::shared_ptr<Turn> previous = std::exchange(last_, turn);
    // The turn ends however this is left, also by an exception: the next operation waits for it.
    struct EndOnExit final {
        std::shared_ptr<Turn> turn;
        ~EndOnExit() { turn->end(); }
    } const endOnExit{turn};
    if (previous && !previous->ended) {
        QFuture<void> before = previous->promise.future();
        co_await before;
    }
    // Past the bound nobody waits for the operation, and the store, told to stop, ends it soon
    // after. The store lives as long as the operation's thread needs it.
    auto calling = awaitSecretServiceCall<T>(
        [store = store_, work = std::move(work)](std::stop_token stop) { return work(*store, std::move(stop)); },
        std::move(givenUp), std::move(failed), bound);
    co_return co_await calling;
}

QCoro::Task<CloudWebAuthTokenRead> CloudWebAuthTokenKeeper::read(std::chrono::milliseconds bound) {
    return run<CloudWebAuthTokenRead>(
        [](CloudWebAuthTokenStore& store, std::stop_token stop) { return store.read(stop); },
        CloudWebAuthTokenRead::failed(keyringSilence(bound)), failedRead, bound);
}

QCoro::Task<std::optional<std::string>> CloudWebAuthTokenKeeper::write(std::string token,
                                                                       std::chrono::milliseconds bound) {
    return run<std::optional<std::string>>(
        [token = std::move(token)](CloudWebAuthTokenStore& store, std::stop_token stop) {
            return store.write(token, stop);
        },
        keyringSilence(bound), keyringFault, bound);
}

QCoro::Task<std::optional<std::string>> CloudWebAuthTokenKeeper::erase(std::chrono::milliseconds bound) {
    return run<std::optional<std::string>>(
        [](CloudWebAuthTokenStore& store, std::stop_token stop) { return store.erase(stop); }, keyringSilence(bound),
        keyringFault, bound);
}

QCoro::Task<CloudWebAuthTokenRead> CloudWebAuthTokenKeeper::replace(std::set<std::string> ours,
                                                                    std::optional<std::string> next,
                                                                    std::chrono::milliseconds bound) {
    return run<CloudWebAuthTokenRead>(
        [ours = std::move(ours), next = std::move(next)](CloudWebAuthTokenStore& store, std::stop_token stop) {
            const CloudWebAuthTokenRead held = store.read(stop);
            if (held.kind != CloudWebAuthTokenRead::Kind::found || !ours.count(held.token)) return held;
            if (held.token == next) return held;
            const std::optional<std::string> problem = next ? store.write(*next, stop) : store.erase(stop);
            if (problem) return CloudWebAuthTokenRead::failed(*problem);
            return next ? CloudWebAuthTokenRead::found(*next) : CloudWebAuthTokenRead::missing();
        },
        CloudWebAuthTokenRead::failed(keyringSilence(bound)), failedRead, bound);
}

// --- configuration -------------------------------------------------------------------------

QUrl CloudWebConfiguration::productionOrigin() { return QUrl(QStringLiteral("https://api.apple-cloudkit.com")); }

std::string CloudWebConfiguration::builtInAPIToken() { return {}; }

QUrl CloudWebConfiguration::defaultSignInCallback() {
    return QUrl(QStringLiteral("http://127.0.0.1:28417/icloud-sign-in"));
}

CloudWebConfiguration CloudWebConfiguration::production(std::string containerIdentifier, const UserDefaults& defaults) {
    CloudWebConfiguration configuration;
    configuration.origin = productionOrigin();
    configuration.containerIdentifier = std::move(containerIdentifier);
    configuration.apiToken = defaults.string(apiTokenKey).value_or(builtInAPIToken());
    if (auto callback = defaults.string(signInCallbackKey)) {
        configuration.signInCallback = QUrl(toQString(*callback), QUrl::StrictMode);
    }
    return configuration;
}

// --- the service ---------------------------------------------------------------------------

// The session as this service knows it: the token the next call presents, and the tokens it
// held since the keyring last told it otherwise (any of which the keyring may still hold when
// a write-through failed: those may be replaced; any other token is another process's).
struct CloudWebService::Session final {
    std::optional<std::string> token;
    std::set<std::string> ours;
    bool loaded = false;  // the keyring was read (or written) at least once

    // Follows what the keyring was found to hold. True when it holds one of ours that is older
    // than the one in memory (a write-through failed): then memory stays, and the keyring is
    // behind.
    bool follow(const CloudWebAuthTokenRead& held) {
        switch (held.kind) {
            case CloudWebAuthTokenRead::Kind::found:
                if (ours.count(held.token) && token && *token != held.token) return true;
                token = held.token;
                ours = {held.token};
                return false;
            case CloudWebAuthTokenRead::Kind::missing:
                token.reset();
                ours.clear();
                return false;
            case CloudWebAuthTokenRead::Kind::failed:
                return false;
        }
        return false;
    }
};

// One exchange on the wire (or a turn that changes the session), and what it brought back,
// captured when it ends, whoever still waits for it; the reply is gone by then.
struct CloudWebService::Exchange final {
    QPointer<QNetworkReply> reply;
    bool replyEnded = false;  // the reply finished, or there was none
    int unsettled = 0;        // tokens it handed out still being written through
    bool ended = false;       // both: the next call may go
    std::vector<QPointer<QTimer>> waiters;
    bool tooLarge = false;  // the answer passed kMaximumCloudAnswerBytes and was dropped
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QVariant status;
    QByteArray body;
    std::optional<std::string> handedOut;  // the web-auth token the answer's head handed out

    void endIfDone() {
        if (ended || !replyEnded || unsettled > 0) return;
        ended = true;
        for (const QPointer<QTimer>& waiter : waiters) {
            if (waiter) waiter->start(0);
        }
        waiters.clear();
    }
    // Ends a turn that put nothing on the wire.
    void close() {
        replyEnded = true;
        endIfDone();
    }
};

namespace {

// Closes a turn however the code that holds it is left.
struct TurnCloser final {
    std::function<void()> close;
    ~TurnCloser() {
        if (close) close();
    }
};

}  // namespace

void CloudCallGroup::cancel() {
    for (const auto& weak : calls_) {
        if (auto call = weak.lock()) {
            call->cancelled = true;
            if (call->wake) call->wake->start(0);
        }
    }
    calls_.clear();
}

CloudWebService::CloudWebService(CloudWebConfiguration configuration, std::shared_ptr<CloudWebAuthTokenStore> tokens)
    : configuration_(std::move(configuration)),
      keeper_(std::make_shared<CloudWebAuthTokenKeeper>(std::move(tokens))),
      session_(std::make_shared<Session>()),
      network_(std::make_unique<QNetworkAccessManager>()) {
    network_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

CloudWebService::~CloudWebService() = default;

int64_t CloudWebService::errorCode(std::string_view code, int status) {
    if (code == "CONFLICT" || code == "EXISTS") return CloudErrorCode::serverRecordChanged;
    if (code == "NOT_FOUND") return CloudErrorCode::unknownItem;
    if (code == "ZONE_NOT_FOUND") return CloudErrorCode::zoneNotFound;
    if (code == "ATOMIC_ERROR") return CloudErrorCode::batchRequestFailed;
    if (code == "QUOTA_EXCEEDED") return CloudErrorCode::quotaExceeded;
    // Only the service's own "authentication required" is about the user's session.
    if (code == "AUTHENTICATION_REQUIRED") return CloudErrorCode::notAuthenticated;
    // "Authentication was rejected" with 401: the API token (the container's key) is wrong.
    if (code == "AUTHENTICATION_FAILED") return CloudErrorCode::badContainer;
    if (code == "THROTTLED") return CloudErrorCode::requestRateLimited;
    if (code == "TRY_AGAIN_LATER") return CloudErrorCode::serviceUnavailable;
    if (code == "ACCESS_DENIED") return CloudErrorCode::permissionFailure;
    if (code == "BAD_REQUEST") return CloudErrorCode::invalidArguments;
    if (code == "VALIDATING_REFERENCE_ERROR") return CloudErrorCode::referenceViolation;
    if (code == "INTERNAL_ERROR") return CloudErrorCode::internalError;
    // No code of the protocol: go by the HTTP status.
    switch (status) {
        case 401:
            return CloudErrorCode::badContainer;
        case 421:  // "misdirected request" of some server on the way, not the service's answer
        case 502:
        case 503:
        case 504:
            return CloudErrorCode::serviceUnavailable;
        case 403:
            return CloudErrorCode::permissionFailure;
        case 404:
            return CloudErrorCode::unknownItem;
        case 409:
            return CloudErrorCode::serverRecordChanged;
        case 413:
            return CloudErrorCode::quotaExceeded;
        case 429:
            return CloudErrorCode::requestRateLimited;
        default:
            return status >= 500 ? CloudErrorCode::internalError : CloudErrorCode::serverRejectedRequest;
    }
}

QUrl CloudWebService::operationURL(const std::string& database, const std::string& operation,
                                   const std::optional<std::string>& webAuthToken) const {
    QUrl url = configuration_.origin;
    url.setPath(QStringLiteral("/database/1/%1/%2/%3/%4")
                    .arg(toQString(configuration_.containerIdentifier), toQString(configuration_.environment),
                         toQString(database), toQString(operation)));
    // Every character but the unreserved ones is escaped: the reference asks for "+", "/" and
    // "=" of a web-auth token as %2B, %2F and %3D, and a server reads a bare "+" as a space.
    // (QUrlQuery leaves "+" and "/" as they are.)
    QByteArray query = "ckAPIToken=" + QUrl::toPercentEncoding(toQString(configuration_.apiToken));
    if (webAuthToken && !webAuthToken->empty()) {
        query += "&ckWebAuthToken=" + QUrl::toPercentEncoding(toQString(*webAuthToken));
    }
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

QCoro::Task<Json> CloudWebService::post(std::string database, std::string operation, Json body,
                                        std::shared_ptr<CloudCallGroup> group) {
    auto sending = send(Call{std::move(database),
                             std::move(operation),
                             std::move(body),
                             std::move(group),
                             WebAuth::session,
                             TokenSource::memory,
                             {}});
    auto answer = co_await sending;
    co_return std::move(answer->json);
}

QCoro::Task<std::optional<Json>> CloudWebService::postAsUser(std::string database, std::string operation, Json body,
                                                             std::shared_ptr<CloudCallGroup> group,
                                                             TokenSource source) {
    auto sending = send(Call{std::move(database),
                             std::move(operation),
                             std::move(body),
                             std::move(group),
                             WebAuth::sessionRequired,
                             source,
                             {}});
    auto answer = co_await sending;
    if (!answer) co_return std::nullopt;
    co_return std::move(answer->json);
}

QCoro::Task<std::optional<QUrl>> CloudWebService::signInPage() {
    try {
        auto sending = send(Call{"public", "users/caller", Json(), nullptr, WebAuth::none, TokenSource::memory, {}});
        co_await sending;
    } catch (const CloudError& error) {
        if (error.code() != CloudErrorCode::notAuthenticated) throw;
        if (!error.redirectURL()) co_return std::nullopt;
        co_return QUrl(toQString(*error.redirectURL()), QUrl::StrictMode);
    }
    co_return std::nullopt;
}

QCoro::Task<CloudWebService::CheckedSignIn> CloudWebService::checkSignIn(std::string token) {
    auto sending = send(Call{"public", "users/caller", Json(), nullptr, WebAuth::given, TokenSource::memory, token});
    const std::optional<Answer> answer = co_await sending;
    CloudUserIdentity user;
    try {
        user = cloudUserIdentityFromWeb(answer->json);
    } catch (const DecodingError&) {
        throw malformedCaller();
    }
    co_return CheckedSignIn{std::move(user), answer->handedOut.value_or(token)};
}

QCoro::Task<bool> CloudWebService::awaitLane(std::shared_ptr<CloudCallGroup::Call> call, Clock::time_point deadline) {
    while (lane_ && !lane_->ended) {
        const std::shared_ptr<Exchange> before = lane_;
        if (!co_await awaitEnd(before, call, deadline)) co_return false;
    }
    co_return true;
}

QCoro::Task<std::shared_ptr<CloudWebService::Exchange>> CloudWebService::takeTurn() {
    // Past this an exchange has been aborted and its write-through given up.
    const Clock::time_point deadline =
        Clock::now() + configuration_.transportTimeout + 2 * configuration_.keyringTimeout;
    const auto call = std::make_shared<CloudCallGroup::Call>();
    co_await awaitLane(call, deadline);
    auto turn = std::make_shared<Exchange>();
    lane_ = turn;
    co_return turn;
}

QCoro::Task<std::optional<std::string>> CloudWebService::keepSignIn(std::string token,
                                                                    std::chrono::milliseconds bound) {
    const std::shared_ptr<Exchange> turn = co_await takeTurn();
    const TurnCloser closer{[turn] { turn->close(); }};
    auto writing = keeper_->write(token, bound);
    std::optional<std::string> problem = co_await writing;
    if (!problem) {
        const CloudWebAuthTokenRead kept = co_await keeper_->read(bound);
        if (kept.kind == CloudWebAuthTokenRead::Kind::failed) {
            problem = kept.problem;
        } else if (kept.kind != CloudWebAuthTokenRead::Kind::found || kept.token != token) {
            problem = "The keyring does not give the sign-in back.";
        }
    }
    if (!problem) {
        session_->token = token;
        session_->ours = {token};
        session_->loaded = true;
    }
    co_return problem;
}

QCoro::Task<std::optional<std::string>> CloudWebService::forgetSignIn(std::chrono::milliseconds bound) {
    const std::shared_ptr<Exchange> turn = co_await takeTurn();
    const TurnCloser closer{[turn] { turn->close(); }};
    std::optional<std::string> problem = co_await keeper_->erase(bound);
    if (!problem) {
        const CloudWebAuthTokenRead left = co_await keeper_->read(bound);
        if (left.kind == CloudWebAuthTokenRead::Kind::failed) {
            problem = left.problem;
        } else if (left.kind == CloudWebAuthTokenRead::Kind::found) {
            problem = "The keyring still holds the sign-in.";
        }
    }
    if (!problem) {
        session_->token.reset();
        session_->ours.clear();
        session_->loaded = true;
    }
    co_return problem;
}

QCoro::Task<> CloudWebService::loadSession() {
    const CloudWebAuthTokenRead read = co_await keeper_->read(configuration_.keyringTimeout);
    if (read.kind == CloudWebAuthTokenRead::Kind::failed) {
        session_->loaded = false;
        throw CloudError(CloudErrorCode::accountTemporarilyUnavailable,
                         "The keyring that keeps the sign-in could not be read: " + read.problem);
    }
    session_->loaded = true;
    if (session_->follow(read)) {
        // An earlier write-through failed: the keyring still holds a token this service has
        // since presented and seen replaced.
        auto replacing = keeper_->replace(session_->ours, session_->token, configuration_.keyringTimeout);
        const CloudWebAuthTokenRead held = co_await replacing;
        session_->follow(held);
    }
}

QCoro::Task<> CloudWebService::forgetRefusedToken(std::string token) {
    if (session_->token == token) session_->token.reset();
    std::set<std::string> ours = session_->ours;
    ours.insert(token);
    session_->ours.clear();
    auto replacing = keeper_->replace(std::move(ours), std::nullopt, configuration_.keyringTimeout);
    const CloudWebAuthTokenRead held = co_await replacing;
    // Another process's sign-in stays and is taken up; a failed removal is tried no more.
    session_->follow(held);
}

QCoro::Task<> CloudWebService::writeThrough(std::shared_ptr<Session> session,
                                            std::shared_ptr<CloudWebAuthTokenKeeper> keeper, std::string next,
                                            std::shared_ptr<Exchange> exchange, std::chrono::milliseconds bound) {
    auto replacing = keeper->replace(session->ours, std::move(next), bound);
    const CloudWebAuthTokenRead held = co_await replacing;
    // Replaced: the keyring and memory agree. Another process's sign-in or sign-out meanwhile:
    // memory follows it, and the token this answer handed out is dropped.
    session->follow(held);
    --exchange->unsettled;
    exchange->endIfDone();
}

void CloudWebService::start(const std::shared_ptr<Exchange>& exchange, const QNetworkRequest& request,
                            const std::optional<QByteArray>& body, WebAuth webAuth, bool sentSession) {
    QNetworkReply* reply = body ? network_->post(request, *body) : network_->get(request);
    exchange->reply = reply;
    // The server has retired the token that was sent as soon as it answers: the new one is
    // kept when the answer's head arrives, whatever becomes of the rest of the exchange.
    auto keepToken = [reply, exchange, webAuth, sentSession, session = session_, keeper = keeper_,
                      bound = configuration_.keyringTimeout] {
        const QByteArray rotated = reply->rawHeader(webAuthTokenHeader);
        if (rotated.isEmpty()) return;
        std::string next = rotated.toStdString();
        if (exchange->handedOut == next) return;
        exchange->handedOut = next;
        // A checked token is its checker's to keep.
        if (webAuth == WebAuth::given || !sentSession) return;
        session->token = next;
        session->ours.insert(next);
        ++exchange->unsettled;
        [[maybe_unused]] QCoro::Task<> written = writeThrough(session, keeper, std::move(next), exchange, bound);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, keepToken);
    // A body past the cap is dropped as it arrives rather than held whole in memory.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, exchange](qint64 received, qint64 total) {
        if (exchange->tooLarge || std::max(received, total) <= kMaximumCloudAnswerBytes) return;
        exchange->tooLarge = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, exchange, keepToken] {
        keepToken();
        exchange->error = reply->error();
        exchange->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (reply->bytesAvailable() > kMaximumCloudAnswerBytes) exchange->tooLarge = true;
        if (!exchange->tooLarge) exchange->body = reply->readAll();
        reply->deleteLater();
        exchange->close();
    });
    // The transfer time-out only notices silence; a server that keeps trickling bytes meets
    // this bound on the whole exchange instead.
    QTimer::singleShot(configuration_.transportTimeout, reply, [reply] {
        if (reply->isRunning()) reply->abort();
    });
}

QCoro::Task<bool> CloudWebService::awaitEnd(std::shared_ptr<Exchange> exchange,
                                            std::shared_ptr<CloudCallGroup::Call> call, Clock::time_point deadline) {
    QTimer wake;
    wake.setSingleShot(true);
    call->wake = &wake;
    exchange->waiters.push_back(&wake);
    while (!exchange->ended && !call->cancelled) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        wake.start(left);
        co_await wake;
    }
    call->wake = nullptr;
    if (call->cancelled) throw CloudError::cancelled();
    co_return exchange->ended;
}

QCoro::Task<std::optional<CloudWebService::Answer>> CloudWebService::send(Call call) {
    auto waiting = std::make_shared<CloudCallGroup::Call>();
    if (call.group) {
        std::erase_if(call.group->calls_,
                      [](const std::weak_ptr<CloudCallGroup::Call>& done) { return done.expired(); });
        call.group->calls_.push_back(waiting);
    }
    std::optional<QByteArray> payload;
    try {
        // An operation without a body (users/caller) is a GET.
        if (!call.body.is_null()) {
            const std::string text = call.body.dump();
            payload = QByteArray(text.data(), qsizetype(text.size()));
        }
    } catch (const Json::exception&) {  // text that is not UTF-8
        throw CloudError(CloudErrorCode::invalidArguments, "The request holds text that cannot be sent.");
    }
    const Clock::time_point deadline = Clock::now() + configuration_.timeout;

    // The exchange before this one may still bring the token this one must present.
    if (!co_await awaitLane(waiting, deadline)) throw timedOut();
    // This call's turn from here on: the session may be read and changed without another call
    // going out meanwhile.
    const auto exchange = std::make_shared<Exchange>();
    lane_ = exchange;
    TurnCloser closer{[exchange] { exchange->close(); }};

    if (quietUntil_ && Clock::now() < *quietUntil_) {
        const double left = std::chrono::duration<double>(*quietUntil_ - Clock::now()).count();
        CloudError quiet(quietCode_,
                         "The server asked to wait " + std::to_string(int64_t(std::ceil(left))) + " s more.");
        quiet.setRetryAfter(left);
        throw quiet;
    }
    quietUntil_.reset();

    const bool session = call.webAuth == WebAuth::session || call.webAuth == WebAuth::sessionRequired;
    std::optional<std::string> token;
    // Without an API token no call can act for a user, so the keyring is not read for nothing.
    if (session && !configuration_.apiToken.empty()) {
        if (call.source == TokenSource::keyring || !session_->loaded) co_await loadSession();
        token = session_->token;
    } else if (call.webAuth == WebAuth::given) {
        token = call.givenToken;
    }
    if (token && token->empty()) token.reset();
    // Without both tokens no call can act for a user.
    if (call.webAuth == WebAuth::sessionRequired && (configuration_.apiToken.empty() || !token)) {
        co_return std::nullopt;
    }

    QNetworkRequest request(operationURL(call.database, call.operation, token));
    if (payload) request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(int(configuration_.transportTimeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    closer.close = nullptr;  // the reply ends the turn now
    start(exchange, request, payload, call.webAuth, session && token.has_value());
    if (!co_await awaitEnd(exchange, waiting, deadline)) throw timedOut();

    if (exchange->tooLarge) {
        throw CloudError(
            CloudErrorCode::serverRejectedRequest,
            "The server's answer is larger than " + std::to_string(kMaximumCloudAnswerBytes >> 20) + " MiB.");
    }
    if (!isCompleteAnswer(exchange->error, exchange->status)) throw transportFailure(exchange->error);
    const QByteArray& answer = exchange->body;
    const int statusCode = exchange->status.toInt();
    if (statusCode < 200 || statusCode > 299) {
        CloudError failure = serverFailure(statusCode, answer);
        // A refused session does not come back: it goes, and the user signs in again.
        if (failure.code() == CloudErrorCode::notAuthenticated && session && token) {
            auto forgetting = forgetRefusedToken(*token);
            co_await forgetting;
        }
        // The whole request is to wait: so is every other, since they go to the same server.
        const bool temporary = failure.code() == CloudErrorCode::requestRateLimited ||
                               failure.code() == CloudErrorCode::serviceUnavailable;
        if (temporary && failure.retryAfter()) {
            quietUntil_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(*failure.retryAfter()));
            quietCode_ = failure.code();
        }
        throw failure;
    }
    try {
        co_return Answer{parseJson(std::string_view(answer.constData(), size_t(answer.size()))), exchange->handedOut};
    } catch (const DecodingError&) {
        throw CloudError(CloudErrorCode::serverRejectedRequest, "The server's answer is not JSON.");
    }
}

std::optional<double> cloudRetryAfterOf(const Json& object) {
    if (!object.is_object() || !object.contains("retryAfter") || !object["retryAfter"].is_number()) {
        return std::nullopt;
    }
    const double seconds = object["retryAfter"].get<double>();
    if (!(seconds > 0)) return std::nullopt;
    // A day at the most: a server gone wrong must not silence the service for good.
    return std::min(seconds, 86400.0);
}

CloudUserIdentity cloudUserIdentityFromWeb(const Json& answer) {
    const JsonDecoder decoder(answer);
    decoder.requireObject();
    if (!decoder.contains("users")) {
        std::string name = decoder.decode<std::string>("userRecordName");
        if (name.empty()) decoder.dataCorrupted("The answer names no user record.");
        return CloudUserIdentity{std::move(name), {}};
    }
    const JsonDecoder list = decoder.member("users", true);
    const std::vector<JsonDecoder> users = list.elements();
    if (users.empty()) list.dataCorrupted("The answer names no user.");
    const JsonDecoder& user = users.front();
    user.requireObject();
    std::optional<JsonDecoder> lookup;
    if (user.contains("lookupInfo")) {
        lookup = user.member("lookupInfo", true);
        lookup->requireObject();
    }
    std::optional<std::string> name = user.decodeIfPresent<std::string>("userRecordName");
    if (!name && lookup) name = lookup->decodeIfPresent<std::string>("userRecordName");
    if (!name || name->empty()) user.dataCorrupted("The user identity names no user record.");

    CloudUserIdentity identity{*name, std::nullopt};
    // Words for a person, where the answer gives any; a part of another form is left out.
    try {
        if (user.contains("nameComponents")) {
            const JsonDecoder parts = user.member("nameComponents", true);
            std::string full = parts.decodeIfPresent<std::string>("givenName").value_or("");
            const std::string family = parts.decodeIfPresent<std::string>("familyName").value_or("");
            if (!full.empty() && !family.empty()) full += " ";
            full += family;
            if (!full.empty()) identity.description = full;
        }
        if (!identity.description && lookup) {
            identity.description = lookup->decodeIfPresent<std::string>("emailAddress");
            if (!identity.description) identity.description = lookup->decodeIfPresent<std::string>("phoneNumber");
        }
    } catch (const DecodingError&) {
        identity.description.reset();
    }
    return identity;
}

Json cloudZoneIDToWeb(const CloudRecordZoneID& zone) { return Json{{"zoneName", zone.zoneName}}; }

// Every zone of the private database belongs to the signed-in user, so the owner the
// server names is read as the current user.
CloudRecordZoneID cloudZoneIDFromWeb(const JsonDecoder& decoder) {
    return CloudRecordZoneID{decoder.decode<std::string>("zoneName")};
}

Json cloudRecordToWeb(const CloudRecord& record) {
    Json fields = Json::object();
    for (const auto& [key, value] : record.fields()) {
        if (const auto* bytes = std::get_if<CloudRecord::Bytes>(&value)) {
            const QByteArray raw(bytes->value.data(), qsizetype(bytes->value.size()));
            fields[key] = Json{{"value", raw.toBase64().toStdString()}, {"type", "BYTES"}};
        } else if (const auto* date = std::get_if<Date>(&value)) {
            fields[key] = Json{{"value", int64_t(std::llround(date->unixSeconds() * 1000.0))}, {"type", "TIMESTAMP"}};
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            fields[key] = Json{{"value", *text}, {"type", "STRING"}};
        } else if (const auto* integer = std::get_if<int64_t>(&value)) {
            fields[key] = Json{{"value", *integer}, {"type", "INT64"}};
        } else if (const auto* number = std::get_if<double>(&value)) {
            fields[key] = Json{{"value", *number}, {"type", "DOUBLE"}};
        }
    }
    Json object{{"recordName", record.recordID().recordName}, {"recordType", record.recordType()}, {"fields", fields}};
    if (record.changeTag()) object["recordChangeTag"] = *record.changeTag();
    return object;
}

CloudRecord cloudRecordFromWeb(const JsonDecoder& decoder, const CloudRecordZoneID& zone) {
    decoder.requireObject();
    CloudRecord record(decoder.decode<std::string>("recordType"),
                       CloudRecordID{decoder.decode<std::string>("recordName"), zone});
    record.setChangeTag(decoder.decodeIfPresent<std::string>("recordChangeTag"));
    if (!decoder.contains("fields")) return record;
    const JsonDecoder fields = decoder.member("fields", true);
    fields.requireObject();
    for (auto it = fields.json().begin(); it != fields.json().end(); ++it) {
        const JsonDecoder field(it.value(), {CodingKey::key("fields"), CodingKey::key(it.key())});
        field.requireObject();
        const std::string type = field.decodeIfPresent<std::string>("type").value_or("");
        // Fields of a type the program does not use are left out rather than refused.
        if (type == "BYTES") {
            const std::string text = field.decode<std::string>("value");
            auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), qsizetype(text.size())),
                                                          QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) field.dataCorrupted("The bytes are not base64.");
            record.setField(it.key(), CloudRecord::Bytes{decoded.decoded.toStdString()});
        } else if (type == "TIMESTAMP") {
            record.setField(it.key(), Date::fromUnixSeconds(field.decode<double>("value") / 1000.0));
        } else if (type == "STRING") {
            record.setField(it.key(), field.decode<std::string>("value"));
        } else if (type == "INT64") {
            record.setField(it.key(), field.decode<int64_t>("value"));
        } else if (type == "DOUBLE") {
            record.setField(it.key(), field.decode<double>("value"));
        }
    }
    return record;
}

}  // namespace tallio
