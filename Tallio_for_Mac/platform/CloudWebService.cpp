#include "platform/CloudWebService.h"

#include "platform/UserDefaults.h"

#include <QCoroTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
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
    try {
        const Json document = parseJson(std::string_view(body.constData(), size_t(body.size())));
        const JsonDecoder decoder(document);
        if (document.is_object()) {
            serverCode = decoder.decodeIfPresent<std::string>("serverErrorCode").value_or("");
            if (auto text = decoder.decodeIfPresent<std::string>("reason")) reason = *text;
            redirectURL = decoder.decodeIfPresent<std::string>("redirectURL");
        }
    } catch (const DecodingError&) {
    }
    CloudError error(CloudWebService::errorCode(serverCode, status), reason);
    error.setRedirectURL(std::move(redirectURL));
    return error;
}

QString toQString(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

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

// What one exchange brought back, captured when it ends, whoever still waits for it; the
// reply is gone by then.
struct CloudWebService::Exchange final {
    QPointer<QNetworkReply> reply;
    bool ended = false;
    bool tooLarge = false;  // the answer passed kMaximumCloudAnswerBytes and was dropped
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QVariant status;
    QByteArray body;
};

void CloudCallGroup::cancel() {
    for (const auto& weak : calls_) {
        if (auto call = weak.lock()) {
            call->cancelled = true;
            if (call->wake) call->wake->start(0);
        }
    }
    calls_.clear();
}

CloudWebService::CloudWebService(CloudWebConfiguration configuration, CloudWebAuthTokenStore& tokens)
    : configuration_(std::move(configuration)), tokens_(tokens), network_(std::make_unique<QNetworkAccessManager>()) {
    network_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

CloudWebService::~CloudWebService() = default;

int64_t CloudWebService::errorCode(std::string_view code, int status) {
    if (code == "CONFLICT" || code == "EXISTS") return CloudErrorCode::serverRecordChanged;
    if (code == "NOT_FOUND") return CloudErrorCode::unknownItem;
    if (code == "ZONE_NOT_FOUND") return CloudErrorCode::zoneNotFound;
    if (code == "ATOMIC_ERROR") return CloudErrorCode::batchRequestFailed;
    if (code == "QUOTA_EXCEEDED") return CloudErrorCode::quotaExceeded;
    if (code == "AUTHENTICATION_FAILED" || code == "AUTHENTICATION_REQUIRED") return CloudErrorCode::notAuthenticated;
    if (code == "THROTTLED") return CloudErrorCode::requestRateLimited;
    if (code == "TRY_AGAIN_LATER") return CloudErrorCode::serviceUnavailable;
    if (code == "ACCESS_DENIED") return CloudErrorCode::permissionFailure;
    if (code == "BAD_REQUEST") return CloudErrorCode::invalidArguments;
    if (code == "VALIDATING_REFERENCE_ERROR") return CloudErrorCode::referenceViolation;
    if (code == "INTERNAL_ERROR") return CloudErrorCode::internalError;
    // No code of the protocol: go by the HTTP status.
    switch (status) {
        case 401:
        case 421:
            return CloudErrorCode::notAuthenticated;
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
        case 502:
        case 503:
        case 504:
            return CloudErrorCode::serviceUnavailable;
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
    auto answer =
        co_await send(std::move(database), std::move(operation), std::move(body), std::move(group), WebAuth::ifStored);
    co_return std::move(*answer);
}

QCoro::Task<std::optional<Json>> CloudWebService::postAsUser(std::string database, std::string operation, Json body,
                                                             std::shared_ptr<CloudCallGroup> group) {
    return send(std::move(database), std::move(operation), std::move(body), std::move(group), WebAuth::required);
}

QCoro::Task<std::optional<QUrl>> CloudWebService::signInPage() {
    try {
        co_await send("public", "users/caller", Json(), nullptr, WebAuth::none);
    } catch (const CloudError& error) {
        if (error.code() != CloudErrorCode::notAuthenticated) throw;
        if (!error.redirectURL()) co_return std::nullopt;
        co_return QUrl(toQString(*error.redirectURL()), QUrl::StrictMode);
    }
    co_return std::nullopt;
}

void CloudWebService::forgetRefusedToken(const std::string& token) {
    if (tokens_.load() == token) tokens_.remove();
}

std::shared_ptr<CloudWebService::Exchange> CloudWebService::start(const QNetworkRequest& request,
                                                                  const std::optional<QByteArray>& body) {
    auto exchange = std::make_shared<Exchange>();
    QNetworkReply* reply = body ? network_->post(request, *body) : network_->get(request);
    exchange->reply = reply;
    // The server has retired the token that was sent as soon as it answers: the new one is
    // kept when the answer's head arrives, whatever becomes of the rest of the exchange.
    auto keepToken = [reply, tokens = &tokens_, kept = std::make_shared<QByteArray>()] {
        const QByteArray rotated = reply->rawHeader(webAuthTokenHeader);
        if (rotated.isEmpty() || rotated == *kept) return;
        *kept = rotated;
        tokens->save(rotated.toStdString());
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
        exchange->ended = true;
        exchange->error = reply->error();
        exchange->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (reply->bytesAvailable() > kMaximumCloudAnswerBytes) exchange->tooLarge = true;
        if (!exchange->tooLarge) exchange->body = reply->readAll();
        reply->deleteLater();
    });
    // The transfer time-out only notices silence; a server that keeps trickling bytes meets
    // this bound on the whole exchange instead.
    QTimer::singleShot(configuration_.transportTimeout, reply, [reply] {
        if (reply->isRunning()) reply->abort();
    });
    return exchange;
}

QCoro::Task<bool> CloudWebService::awaitEnd(std::shared_ptr<Exchange> exchange,
                                            std::shared_ptr<CloudCallGroup::Call> call, Clock::time_point deadline) {
    QTimer wake;
    wake.setSingleShot(true);
    call->wake = &wake;
    // Connected after the exchange's own handler, so the exchange has ended when this runs.
    if (exchange->reply) QObject::connect(exchange->reply, &QNetworkReply::finished, &wake, [&wake] { wake.start(0); });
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

QCoro::Task<std::optional<Json>> CloudWebService::send(std::string database, std::string operation, Json body,
                                                       std::shared_ptr<CloudCallGroup> group, WebAuth webAuth) {
    auto call = std::make_shared<CloudCallGroup::Call>();
    if (group) {
        std::erase_if(group->calls_, [](const std::weak_ptr<CloudCallGroup::Call>& done) { return done.expired(); });
        group->calls_.push_back(call);
    }
    std::optional<QByteArray> payload;
    try {
        // An operation without a body (users/caller) is a GET.
        if (!body.is_null()) {
            const std::string text = body.dump();
            payload = QByteArray(text.data(), qsizetype(text.size()));
        }
    } catch (const Json::exception&) {  // text that is not UTF-8
        throw CloudError(CloudErrorCode::invalidArguments, "The request holds text that cannot be sent.");
    }
    const Clock::time_point deadline = Clock::now() + configuration_.timeout;

    // The exchange before this one may still bring the token this one must present.
    while (lane_ && !lane_->ended) {
        const std::shared_ptr<Exchange> before = lane_;
        if (!co_await awaitEnd(before, call, deadline)) throw timedOut();
    }
    // Without an API token no call can act for a user, so the keyring, whose reads block this
    // thread and can hang with the Secret Service, is not read for nothing.
    std::optional<std::string> token;
    if (webAuth != WebAuth::none && !configuration_.apiToken.empty()) token = tokens_.load();
    if (token && token->empty()) token.reset();
    // Without both tokens no call can act for a user.
    if (webAuth == WebAuth::required && (configuration_.apiToken.empty() || !token)) co_return std::nullopt;

    QNetworkRequest request(operationURL(database, operation, token));
    if (payload) request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(int(configuration_.transportTimeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    const std::shared_ptr<Exchange> exchange = start(request, payload);
    lane_ = exchange;
    if (!co_await awaitEnd(exchange, call, deadline)) throw timedOut();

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
        if (failure.code() == CloudErrorCode::notAuthenticated && token) forgetRefusedToken(*token);
        throw failure;
    }
    try {
        co_return parseJson(std::string_view(answer.constData(), size_t(answer.size())));
    } catch (const DecodingError&) {
        throw CloudError(CloudErrorCode::serverRejectedRequest, "The server's answer is not JSON.");
    }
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
