#pragma once

#include <QByteArray>
#include <QUrl>

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

namespace tallio {

// A fully prepared HTTP request, as a fetch builds it and hands it, by value, to the request
// step. Header fields are sent in the order given.
struct ProviderRequest final {
    QUrl url;
    QByteArray method = "GET";
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // What the fetch asked for; the request step always replaces it with its own time-out.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};

    ProviderRequest& setHeader(QByteArray name, QByteArray value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// A GET of `url` with "Authorization: Bearer <token>" and then "Accept: application/json":
// the whole of what the quota and balance providers ask for. An empty token still sends
// "Bearer ".
inline ProviderRequest bearerJSONRequest(QUrl url, std::string_view token) {
    ProviderRequest request;
    request.url = std::move(url);
    request.setHeader("Authorization", "Bearer " + QByteArray(token.data(), qsizetype(token.size())))
        .setHeader("Accept", "application/json");
    return request;
}

}  // namespace tallio
