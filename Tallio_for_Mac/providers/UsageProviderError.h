#pragma once

// The provider clients' own failures, the text of a failed decoding, the error body that
// provider services send with a refused request, and the failures of the HTTP client.
//
// A fetch throws either a UsageProviderError or a ProviderTransportError (the HTTP client's
// error, passed through every layer unchanged). what() of both is the description that the
// accounts step writes to its log. Neither ever holds a request header or a token.

#include "model/Coding.h"
#include "providers/ProviderDocument.h"

#include <QNetworkReply>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallio {

// Longest message or detail, in characters, that an error keeps; longer texts from a provider
// are cut (and end with "…") so that a hostile or broken service cannot flood the log.
inline constexpr std::size_t kProviderErrorTextLimit = 500;

class UsageProviderError final : public std::exception {
public:
    enum class Case { requestFailed, decodingFailed, invalidResponse, credentialMissing };

    // The service answered with a status outside 200-299; `message` is the envelope's message
    // or the status's standard reason phrase.
    static UsageProviderError requestFailed(int64_t statusCode, std::string_view message);
    // The body did not read as the expected document, or the document held nothing usable.
    static UsageProviderError decodingFailed(std::string_view detail);
    // The answer was not an HTTP response.
    static UsageProviderError invalidResponse();
    // An organization admin API key was needed and not given (raised by no operation).
    static UsageProviderError credentialMissing();

    Case errorCase() const { return case_; }
    int64_t statusCode() const { return statusCode_; }    // requestFailed only, else 0
    const std::string& message() const { return text_; }  // requestFailed: message; decodingFailed: detail
    const std::string& detail() const { return text_; }

    // The English sentence of the error; never empty.
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    UsageProviderError(Case errorCase, int64_t statusCode, std::string text);

    Case case_;
    int64_t statusCode_;
    std::string text_;
    std::string description_;
};

// A failure of the HTTP client itself: no answer, a refused redirect, a failed secure
// connection, a time-out or a cancellation. Fetches pass it on unchanged.
class ProviderTransportError final : public std::runtime_error {
public:
    enum class Kind {
        timedOut,          // no progress within the request step's time-out
        cancelled,         // the fetch cancelled the request (a sibling request failed)
        redirectRefused,   // a redirect to another origin (or too many redirects)
        secureConnection,  // TLS failed; certificate errors are never ignored
        connectionFailed,  // refused, unreachable, closed early, host not found
        other,
    };

    ProviderTransportError(Kind kind, QNetworkReply::NetworkError networkError, std::string_view description);

    Kind kind() const { return kind_; }
    QNetworkReply::NetworkError networkError() const { return networkError_; }

private:
    Kind kind_;
    QNetworkReply::NetworkError networkError_;
};

// `text` cut to at most kProviderErrorTextLimit characters (code points), ending in "…"
// when it was cut; never splits a UTF-8 sequence.
std::string limitProviderErrorText(std::string_view text);

// The text of a coding path: the key texts joined by "." (list positions as the decoder writes
// them, "Index N"), nothing escaped; "response" when the joined text is empty.
std::string describeCodingPath(const CodingPath& path);

// One line about a failed decoding of a provider document; never fails. Errors that are not
// DecodingError give their own what().
std::string describeDecodingError(const std::exception& error);

// True exactly for UsageProviderError::requestFailed with status 429.
bool isRateLimitedProviderError(const std::exception& error);
bool isRateLimitedProviderError(const std::exception_ptr& error);
// True exactly for UsageProviderError::requestFailed with status 401.
bool isUnauthorizedProviderError(const std::exception& error);
bool isUnauthorizedProviderError(const std::exception_ptr& error);

// The error body of a refused request: {"error": {"message": "..."}}, both keys required.
struct ProviderErrorEnvelope final {
    struct APIError final {
        std::string message;
        static APIError decode(const JsonDecoder& decoder);
    };
    APIError error;
    static ProviderErrorEnvelope decode(const JsonDecoder& decoder);
};

// The standard reason phrase of an HTTP status code ("Unauthorized", "Too Many Requests");
// for a code without one, the phrase of its class ("Client Error", ...).
std::string httpStatusReasonPhrase(int64_t statusCode);

}  // namespace tallio
