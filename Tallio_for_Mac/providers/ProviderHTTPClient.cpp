#include "providers/ProviderHTTPClient.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <string>
#include <utility>

namespace tallio {

namespace {

struct ReplyDeleter final {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

// Deletes a manager at once, or from the event loop when its last reply may still be
// delivering signals further up the stack.
struct NetworkDeleter final {
    bool deferred = false;
    void operator()(QNetworkAccessManager* network) const {
        if (deferred) {
            network->deleteLater();
        } else {
            delete network;
        }
    }
};

// How much of a body Qt holds before the request step takes it out of the reply.
constexpr qint64 kReplyReadBufferBytes = qint64(64) << 10;

ProviderTransportError::Kind transportErrorKind(QNetworkReply::NetworkError error) {
    using Kind = ProviderTransportError::Kind;
    switch (error) {
        case QNetworkReply::OperationCanceledError:  // the transfer time-out aborts the reply
        case QNetworkReply::TimeoutError:
            return Kind::timedOut;
        case QNetworkReply::TooManyRedirectsError:
        case QNetworkReply::InsecureRedirectError:
            return Kind::redirectRefused;
        case QNetworkReply::SslHandshakeFailedError:
            return Kind::secureConnection;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
            return Kind::connectionFailed;
        default:
            return Kind::other;
    }
}

ProviderTransportError timedOutError(QNetworkReply::NetworkError code) {
    return ProviderTransportError(ProviderTransportError::Kind::timedOut, code, "The request timed out.");
}

ProviderTransportError transportError(const QNetworkReply& reply) {
    const ProviderTransportError::Kind kind = transportErrorKind(reply.error());
    if (kind == ProviderTransportError::Kind::timedOut) return timedOutError(reply.error());
    return ProviderTransportError(kind, reply.error(), reply.errorString().toStdString());
}

ProviderTransportError cancelledError() {
    return ProviderTransportError(ProviderTransportError::Kind::cancelled, QNetworkReply::OperationCanceledError,
                                  "The request was cancelled.");
}

// Qt reports a 4xx or 5xx answer as an error of its content, protocol or server range (100 and
// above) while still giving the status; errors below 100 mean the exchange itself broke.
bool isCompleteHTTPAnswer(const QNetworkReply& reply, const QVariant& status) {
    return status.isValid() && (reply.error() == QNetworkReply::NoError || reply.error() >= 100);
}

std::string errorMessage(int64_t statusCode, const QByteArray& body) {
    try {
        const Json document = parseJson(std::string_view(body.constData(), size_t(body.size())));
        return ProviderErrorEnvelope::decode(JsonDecoder(document)).error.message;
    } catch (const std::exception&) {
        return httpStatusReasonPhrase(statusCode);
    }
}

// The end of one exchange as the request step sees it: its reply finished, or the step stopped
// waiting for it (cancelled, past the deadline, a body over the cap). The step never aborts a
// reply: in Qt 6.4 a reply's failure reaches it as two queued events, its error and its end,
// and an abort that comes while they are on their way makes the reply take a second error,
// which Qt refuses with a warning ("QNetworkReplyImplPrivate::error: Internal problem, this
// method must only be called once."). A reply that is given up is deleted instead; that ends
// its exchange and drops whatever was still on its way to it.
class ExchangeEnd final {
public:
    bool ended() const { return ended_; }

    // Resumes the waiting step, once, whichever comes first.
    void end() {
        if (ended_) return;
        ended_ = true;
        if (waiting_) std::exchange(waiting_, {}).resume();
    }

    struct Awaiter final {
        ExchangeEnd& exchange;
        bool await_ready() const noexcept { return exchange.ended_; }
        void await_suspend(std::coroutine_handle<> waiting) noexcept { exchange.waiting_ = waiting; }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{*this}; }

private:
    bool ended_ = false;
    std::coroutine_handle<> waiting_;
};

bool isSendableHeaderText(const QByteArray& text) {
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

}  // namespace

void detail::ProviderRequestCancellation::cancel() {
    cancelled = true;
    if (stopWaiting) std::exchange(stopWaiting, {})();
}

ProviderHTTPClient::ProviderHTTPClient() : ProviderHTTPClient(ProviderEndpoints::production()) {}

ProviderHTTPClient::ProviderHTTPClient(ProviderEndpoints endpoints, std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds deadline)
    : network_(makeNetwork()), endpoints_(std::move(endpoints)), timeout_(timeout), deadline_(deadline) {}

ProviderHTTPClient::~ProviderHTTPClient() = default;

std::shared_ptr<QNetworkAccessManager> ProviderHTTPClient::makeNetwork() {
    std::shared_ptr<QNetworkAccessManager> network(new QNetworkAccessManager, NetworkDeleter{});
    network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    return network;
}

void ProviderHTTPClient::releaseRetiredNetworks() const {
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (it->use_count() > 1) {
            ++it;
            continue;
        }
        std::get_deleter<NetworkDeleter>(*it)->deferred = true;
        it = retired_.erase(it);
    }
}

QCoro::Task<QByteArray> ProviderHTTPClient::send(
    ProviderRequest request, std::shared_ptr<detail::ProviderRequestCancellation> cancellation) const {
    if (!cancellation) cancellation = std::make_shared<detail::ProviderRequestCancellation>();
    if (cancellation->cancelled) throw cancelledError();
    // Only HTTP can give an HTTP response; nothing else (a file, data) is ever opened.
    const QString scheme = request.url.scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        throw UsageProviderError::invalidResponse();
    }

    // Header values come from credential files; a line break inside one would add header
    // lines of its own, so such a request is never sent.
    for (const auto& [name, value] : request.headers) {
        if (!isSendableHeaderText(name) || !isSendableHeaderText(value)) {
            throw ProviderTransportError(ProviderTransportError::Kind::other,
                                         QNetworkReply::ProtocolInvalidOperationError,
                                         "The request holds a header that cannot be sent.");
        }
    }

    QNetworkRequest networkRequest(request.url);
    for (const auto& [name, value] : request.headers) networkRequest.setRawHeader(name, value);
    networkRequest.setTransferTimeout(int(timeout_.count()));
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // The manager has no cache; asking it to bypass one would only add cache headers.
    networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

    releaseRetiredNetworks();
    // Held until the reply is gone: a manager retired meanwhile must outlive its replies.
    const std::shared_ptr<QNetworkAccessManager> network = network_;
    const std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        request.method == "GET" && request.body.isEmpty()
            ? network->get(networkRequest)
            : network->sendCustomRequest(networkRequest, request.method, request.body));
    QNetworkReply* const replied = reply.get();
    // Qt hands the size only to a request already started, and it starts one with a body, and
    // the request a redirect leads to, from the event loop: the size is set again right after.
    // A request without a body is under way already, and until its network thread has the size
    // it reads the body as fast as it comes; a body that streams in faster than it is read then
    // keeps that thread from its events, the size and the end of the exchange among them, up to
    // the body's end. So the size is set first, before the room for the body is set aside.
    const auto limitReadBuffer = [replied] { replied->setReadBufferSize(kReplyReadBufferBytes); };
    const auto limitReadBufferOfNextStart = [replied, limitReadBuffer] {
        QMetaObject::invokeMethod(replied, limitReadBuffer, Qt::QueuedConnection);
    };
    limitReadBuffer();
    limitReadBufferOfNextStart();
    // Every signal below has the reply as its context, so none outlives it; what they share
    // with this frame is held by shared pointers, since the frame may end first.
    const auto exchange = std::make_shared<ExchangeEnd>();
    QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), [exchange] { exchange->end(); });
    if (reply->isFinished()) exchange->end();
    cancellation->stopWaiting = [exchange] { exchange->end(); };
    // A body past the cap is never read to its end. The body is taken out of the reply as it
    // arrives, and Qt holds at most kReplyReadBufferBytes of it unread, reading no more from the
    // connection meanwhile; so the exchange ends as soon as more than the cap has come in, and a
    // declared length over the cap ends it when the head arrives. (Qt reads the body of a 401 or
    // 407 answer whole before it hands over any of it, and then only that much.) The body goes
    // straight into room for one byte more than the cap, set aside at once and untouched until
    // written, so that it never grows by copying.
    const auto body = std::make_shared<QByteArray>();
    body->reserve(kMaximumProviderResponseBytes + 1);
    const auto tooLarge = std::make_shared<bool>(false);
    const auto refuseOver = [exchange, tooLarge](qint64 bytes) {
        if (exchange->ended() || bytes <= kMaximumProviderResponseBytes) return;
        *tooLarge = true;
        exchange->end();
    };
    // Moves what has come of the body out of the reply, never past one byte over the cap.
    const auto takeBody = [replied, body] {
        const qsizetype kept = body->size();
        body->resize(kMaximumProviderResponseBytes + 1);
        const qint64 taken = replied->read(body->data() + kept, body->size() - kept);
        body->resize(kept + std::max<qint64>(taken, 0));
    };
    QObject::connect(replied, &QNetworkReply::redirected, replied, limitReadBufferOfNextStart);
    QObject::connect(replied, &QNetworkReply::metaDataChanged, replied, [replied, refuseOver] {
        refuseOver(replied->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    });
    QObject::connect(replied, &QNetworkReply::readyRead, replied, [exchange, body, takeBody, refuseOver] {
        if (exchange->ended()) return;
        takeBody();
        refuseOver(body->size());
    });
    // The idle limit restarts with every byte; this one does not.
    const auto pastDeadline = std::make_shared<bool>(false);
    QTimer::singleShot(deadline_, reply.get(), [exchange, pastDeadline] {
        if (exchange->ended()) return;
        *pastDeadline = true;
        exchange->end();
    });

    co_await *exchange;
    cancellation->stopWaiting = nullptr;

    if (cancellation->cancelled) throw cancelledError();
    if (*pastDeadline) throw timedOutError(QNetworkReply::TimeoutError);
    // What came with the end of the exchange (a reply Qt gave up on is closed and holds none).
    if (!*tooLarge && reply->isOpen()) takeBody();
    if (*tooLarge || body->size() > kMaximumProviderResponseBytes) {
        throw UsageProviderError::decodingFailed("The response is larger than " +
                                                 std::to_string(kMaximumProviderResponseBytes >> 20) + " MiB.");
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!isCompleteHTTPAnswer(*reply, status)) {
        if (reply->error() == QNetworkReply::NoError) throw UsageProviderError::invalidResponse();
        throw transportError(*reply);
    }
    const int64_t statusCode = status.toLongLong();
    // Qt ends the exchange at an interim answer (103 Early Hints; only 100 Continue is read
    // past) and offers no way to wait for the final one, which then still arrives on that
    // connection and would be read as the answer to the next request sent over it. Later
    // requests therefore go through a fresh manager; this one goes once its replies are done.
    if (statusCode < 200 && network_ == network) {
        retired_.push_back(network_);
        network_ = makeNetwork();
    }
    if (statusCode >= 200 && statusCode <= 299) co_return std::move(*body);
    throw UsageProviderError::requestFailed(statusCode, errorMessage(statusCode, *body));
}

}  // namespace tallio
