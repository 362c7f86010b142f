#include "providers/UsageProviderError.h"

#include <utility>

namespace tallio {

namespace {

std::string describe(UsageProviderError::Case errorCase, int64_t statusCode, const std::string& text) {
    switch (errorCase) {
        case UsageProviderError::Case::requestFailed:
            return "Provider request failed (" + std::to_string(statusCode) + "): " + text;
        case UsageProviderError::Case::decodingFailed:
            return "The usage response could not be read: " + text;
        case UsageProviderError::Case::invalidResponse:
            return "The provider returned an invalid response.";
        case UsageProviderError::Case::credentialMissing:
            return "The Admin API key is missing.";
    }
    return {};
}

bool isUTF8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool isRequestFailedWithStatus(const std::exception& error, int64_t statusCode) {
    const auto* providerError = dynamic_cast<const UsageProviderError*>(&error);
    return providerError != nullptr && providerError->errorCase() == UsageProviderError::Case::requestFailed &&
           providerError->statusCode() == statusCode;
}

bool isRequestFailedWithStatus(const std::exception_ptr& error, int64_t statusCode) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isRequestFailedWithStatus(e, statusCode);
    } catch (...) {
        return false;
    }
}

}  // namespace

UsageProviderError::UsageProviderError(Case errorCase, int64_t statusCode, std::string text)
    : case_(errorCase),
      statusCode_(statusCode),
      text_(std::move(text)),
      description_(describe(case_, statusCode_, text_)) {}

UsageProviderError UsageProviderError::requestFailed(int64_t statusCode, std::string_view message) {
    return UsageProviderError(Case::requestFailed, statusCode, limitProviderErrorText(message));
}

UsageProviderError UsageProviderError::decodingFailed(std::string_view detail) {
    return UsageProviderError(Case::decodingFailed, 0, limitProviderErrorText(detail));
}

UsageProviderError UsageProviderError::invalidResponse() { return UsageProviderError(Case::invalidResponse, 0, {}); }

UsageProviderError UsageProviderError::credentialMissing() {
    return UsageProviderError(Case::credentialMissing, 0, {});
}

ProviderTransportError::ProviderTransportError(Kind kind, QNetworkReply::NetworkError networkError,
                                               std::string_view description)
    : std::runtime_error(limitProviderErrorText(description)), kind_(kind), networkError_(networkError) {}

std::string limitProviderErrorText(std::string_view text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isUTF8Continuation(text[i])) continue;
        if (characters == kProviderErrorTextLimit) return std::string(text.substr(0, i)) + "…";
        ++characters;
    }
    return std::string(text);
}

std::string describeCodingPath(const CodingPath& path) {
    std::string text;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) text += '.';
        text += path[i].stringValue;
    }
    return text.empty() ? "response" : text;
}

std::string describeDecodingError(const std::exception& error) {
    const auto* decodingError = dynamic_cast<const DecodingError*>(&error);
    if (decodingError == nullptr) return error.what();
    const std::string path = describeCodingPath(decodingError->codingPath());
    const std::string& explanation = decodingError->debugDescription();
    switch (decodingError->kind()) {
        case DecodingError::Kind::typeMismatch:
            return "Unexpected value at " + path + ": " + explanation;
        case DecodingError::Kind::valueNotFound:
            return "Missing value at " + path + ": " + explanation;
        case DecodingError::Kind::keyNotFound:
            return "Missing field " + path + ".";
        case DecodingError::Kind::dataCorrupted:
            return "Invalid value at " + path + ": " + explanation;
    }
    return error.what();
}

bool isRateLimitedProviderError(const std::exception& error) { return isRequestFailedWithStatus(error, 429); }
bool isRateLimitedProviderError(const std::exception_ptr& error) { return isRequestFailedWithStatus(error, 429); }
bool isUnauthorizedProviderError(const std::exception& error) { return isRequestFailedWithStatus(error, 401); }
bool isUnauthorizedProviderError(const std::exception_ptr& error) { return isRequestFailedWithStatus(error, 401); }

ProviderErrorEnvelope::APIError ProviderErrorEnvelope::APIError::decode(const JsonDecoder& decoder) {
    decoder.requireObject();
    return APIError{decoder.decode<std::string>("message")};
}

ProviderErrorEnvelope ProviderErrorEnvelope::decode(const JsonDecoder& decoder) {
    return ProviderErrorEnvelope{decoder.decode<APIError>("error")};
}

std::string httpStatusReasonPhrase(int64_t statusCode) {
    static constexpr std::pair<int64_t, std::string_view> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases) {
        if (code == statusCode) return std::string(phrase);
    }
    switch (statusCode / 100) {
        case 1:
            return "Informational";
        case 2:
            return "Success";
        case 3:
            return "Redirection";
        case 4:
            return "Client Error";
        case 5:
            return "Server Error";
        default:
            return "Unknown Status";
    }
}

}  // namespace tallio
