#pragma once

// The request step every provider request goes through, and the one HTTP session it uses.
//
//     ProviderHTTPClient client;                               // production hosts, 20 s
//     ProviderRequest request{providerURL(client.endpoints().zaiAPI, "/api/monitor/usage/quota/limit")};
//     request.setHeader("Authorization", "Bearer " + token).setHeader("Accept", "application/json");
//     ZaiQuotaResponse quota = co_await client.fetchProviderJSON<ZaiQuotaResponse>(request);
//
// A response record is any type T with `static T decode(const JsonDecoder&)` (see
// ProviderDocument.h) or a JsonCoding<T>; it is decoded strictly, as the model's records are.
//
// The step, in order: sets the client's time-out (20 s in production; a request fails when
// no byte moves for that long) on its own copy of the request, whatever the request said,
// and bounds the whole exchange by the client's deadline (60 s in production, counted from
// the start), so that a server sending a byte now and then cannot hold a request for ever;
// either limit ends the request as a ProviderTransportError of kind timedOut;
// sends it once on the shared QNetworkAccessManager (no disk cache, no cache headers,
// redirects only to the same origin, TLS errors never ignored); a failure of the HTTP client
// is thrown as ProviderTransportError; an answer that is not HTTP is
// UsageProviderError::invalidResponse; a body above kMaximumProviderResponseBytes is
// decodingFailed, refused at the head when its declared length is over, else as soon as more
// has come in (Qt keeps at most 64 KiB of a body unread, so no more is read meanwhile); a
// status of 200-299 decodes the body as T, and a body that does not decode is decodingFailed
// with describeDecodingError's text; any other status is requestFailed with the error
// envelope's message or the status's standard reason phrase.
// Qt 6.4 ends an exchange at an interim answer other than 100 Continue (103 Early Hints), so
// such a fetch fails with that status; the client then moves to a fresh manager so that the
// final answer, still coming on that connection, never answers a later request.
//
// Everything here runs on the thread that owns the client (the GUI thread). The client must
// outlive every task it starts.

#include "model/Coding.h"
#include "providers/ProviderDocument.h"
#include "providers/ProviderEndpoints.h"
#include "providers/ProviderRequest.h"
#include "providers/UsageProviderError.h"

#include <QByteArray>
#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace tallio {

// A request fails when no byte moves for this long...
inline constexpr std::chrono::milliseconds kProviderRequestTimeout{std::chrono::seconds(20)};
// ...and when it has not ended this long after it started, however its bytes move.
inline constexpr std::chrono::milliseconds kProviderRequestDeadline{std::chrono::seconds(60)};
// No provider document comes near this; a larger body is not read to its end and fails as
// decodingFailed, so a hostile or broken server cannot fill the memory. Except a 401 or 407
// answer's: Qt reads that whole before the reply sees any of it, and hands over only 64 KiB.
inline constexpr qint64 kMaximumProviderResponseBytes = qint64(4) << 20;

// Decodes a successful body as T; any failure becomes UsageProviderError::decodingFailed.
template <typename T>
T decodeProviderDocument(std::string_view body);
// The same, except that a body that is the JSON value null gives no document.
template <typename T>
std::optional<T> decodeOptionalProviderDocument(std::string_view body);

namespace detail {

// Lets a request that is already under way be given up by the fetch that started it.
struct ProviderRequestCancellation final {
    bool cancelled = false;
    // Set while the request waits for its answer: ends that wait at once.
    std::function<void()> stopWaiting;
    void cancel();
};

// Stands for a request in a parameter list: one per optional document type.
template <typename>
using RequestFor = ProviderRequest;

}  // namespace detail

class ProviderHTTPClient final {
public:
    // Production: the fixed HTTPS hosts, the 20 s time-out and the 60 s deadline.
    ProviderHTTPClient();
    // Tests: other endpoints (a local server) and, for the time-out cases, shorter limits.
    explicit ProviderHTTPClient(ProviderEndpoints endpoints,
                                std::chrono::milliseconds timeout = kProviderRequestTimeout,
                                std::chrono::milliseconds deadline = kProviderRequestDeadline);
    ~ProviderHTTPClient();
    ProviderHTTPClient(const ProviderHTTPClient&) = delete;
    ProviderHTTPClient& operator=(const ProviderHTTPClient&) = delete;

    const ProviderEndpoints& endpoints() const { return endpoints_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    std::chrono::milliseconds deadline() const { return deadline_; }

    // Required form: the body of a successful answer must decode as T.
    template <typename T>
    QCoro::Task<T> fetchProviderJSON(ProviderRequest request) const {
        const QByteArray body = co_await send(std::move(request), nullptr);
        co_return decodeProviderDocument<T>(std::string_view(body.constData(), size_t(body.size())));
    }

    // Optional form: the body must decode as T or be the JSON value null (no document).
    // Callers drop its failures; fetchProviderJSONWithOptional does that for them.
    template <typename T>
    QCoro::Task<std::optional<T>> fetchOptionalProviderJSON(ProviderRequest request) const {
        return fetchOptional<T>(std::move(request), nullptr);
    }

    // A fetch of one required and some optional documents: starts every request at once (the
    // required one first, each with its own copy of its request), awaits the required one,
    // then the optional ones in order. When the required request fails, the optional ones
    // are cancelled and awaited, and the required one's error is thrown unchanged. A failure
    // of an optional request only leaves its document absent.
    //
    //     auto [usage, credits, history] =
    //         co_await client.fetchProviderJSONWithOptional<CodexUsageResponse, CodexResetCreditsResponse,
    //                                                       CodexPlanHistoryResponse>(usageRequest, creditsRequest,
    //                                                                                 historyRequest);
    template <typename Required, typename... Optional>
    QCoro::Task<std::tuple<Required, std::optional<Optional>...>> fetchProviderJSONWithOptional(
        ProviderRequest required, detail::RequestFor<Optional>... optional) const;

private:
    struct StartedRequest final {
        QCoro::Task<> task;
        std::shared_ptr<detail::ProviderRequestCancellation> cancellation;
    };

    // Steps 1 to 5 up to the body of a successful answer.
    QCoro::Task<QByteArray> send(ProviderRequest request,
                                 std::shared_ptr<detail::ProviderRequestCancellation> cancellation) const;

    template <typename T>
    QCoro::Task<std::optional<T>> fetchOptional(
        ProviderRequest request, std::shared_ptr<detail::ProviderRequestCancellation> cancellation) const {
        const QByteArray body = co_await send(std::move(request), std::move(cancellation));
        co_return decodeOptionalProviderDocument<T>(std::string_view(body.constData(), size_t(body.size())));
    }

    // Runs an optional request into `slot`, dropping any failure. `slot` lives in the frame of
    // fetchProviderJSONWithOptional, which awaits this task before it returns.
    template <typename T>
    StartedRequest startOptional(std::optional<T>& slot, ProviderRequest request) const {
        auto cancellation = std::make_shared<detail::ProviderRequestCancellation>();
        return StartedRequest{fillOptional<T>(slot, std::move(request), cancellation), cancellation};
    }

    template <typename T>
    QCoro::Task<> fillOptional(std::optional<T>& slot, ProviderRequest request,
                               std::shared_ptr<detail::ProviderRequestCancellation> cancellation) const {
        try {
            slot = co_await fetchOptional<T>(std::move(request), std::move(cancellation));
        } catch (...) {
            slot.reset();
        }
    }

    static std::shared_ptr<QNetworkAccessManager> makeNetwork();
    // Lets go of the retired managers whose replies are all gone.
    void releaseRetiredNetworks() const;

    // Every request holds the manager it went through until its reply is gone.
    mutable std::shared_ptr<QNetworkAccessManager> network_;
    // Managers taken out of use after an interim answer, kept until their replies are gone.
    mutable std::vector<std::shared_ptr<QNetworkAccessManager>> retired_;
    ProviderEndpoints endpoints_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds deadline_;
};

// --- implementation of the templates -----------------------------------------------------

template <typename T>
T decodeProviderDocument(std::string_view body) {
    try {
        const Json document = parseJson(body);
        return JsonDecoder(document).decode<T>();
    } catch (const std::exception& error) {
        throw UsageProviderError::decodingFailed(describeDecodingError(error));
    }
}

template <typename T>
std::optional<T> decodeOptionalProviderDocument(std::string_view body) {
    try {
        const Json document = parseJson(body);
        if (document.is_null()) return std::nullopt;
        return JsonDecoder(document).decode<T>();
    } catch (const std::exception& error) {
        throw UsageProviderError::decodingFailed(describeDecodingError(error));
    }
}

template <typename Required, typename... Optional>
QCoro::Task<std::tuple<Required, std::optional<Optional>...>> ProviderHTTPClient::fetchProviderJSONWithOptional(
    ProviderRequest required, detail::RequestFor<Optional>... optional) const {
    QCoro::Task<Required> requiredTask = fetchProviderJSON<Required>(std::move(required));
    std::tuple<std::optional<Optional>...> documents;
    std::vector<StartedRequest> started;
    started.reserve(sizeof...(Optional));
    std::apply([&](auto&... slot) { (started.push_back(startOptional(slot, std::move(optional))), ...); }, documents);

    std::optional<Required> requiredDocument;
    std::exception_ptr failure;
    try {
        requiredDocument.emplace(co_await requiredTask);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        for (StartedRequest& request : started) request.cancellation->cancel();
    }
    for (StartedRequest& request : started) co_await request.task;
    if (failure) std::rethrow_exception(failure);
    co_return std::tuple_cat(std::tuple<Required>(std::move(*requiredDocument)), std::move(documents));
}

}  // namespace tallio
