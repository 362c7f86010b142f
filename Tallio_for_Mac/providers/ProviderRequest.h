#pragma once

#include <QByteArray>
#include <QUrl>

#include <chrono>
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

}  // namespace tallio
