#include "platform/CloudSignIn.h"

#include <QCoroAbstractSocket>
#include <QCoroTcpServer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <optional>

namespace tallio {

namespace {

using Clock = std::chrono::steady_clock;

// A browser's request head is a few hundred bytes; the callback reads no more than this, and
// for no longer than this once the browser has connected.
constexpr qint64 kMaximumRequestBytes = 16 * 1024;
constexpr std::chrono::milliseconds kRequestTime{std::chrono::seconds(10)};
constexpr qsizetype kMaximumTokenBytes = 4096;

struct SocketDeleter final {
    void operator()(QTcpSocket* socket) const { socket->deleteLater(); }
};

// A web-auth token is base64 text: printable, without spaces.
bool isTokenText(const QByteArray& value) {
    if (value.isEmpty() || value.size() > kMaximumTokenBytes) return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The token of a "GET <path>?...ckWebAuthToken=<token>..." request head. The reference names
// the query item "ckWebAuthToken"; "ckSession" is taken too, the name the item is also seen
// under on redirects.
std::optional<std::string> callbackToken(const QByteArray& head, const QString& path) {
    const qsizetype lineEnd = head.indexOf("\r\n");
    if (lineEnd < 0) return std::nullopt;
    const QList<QByteArray> parts = head.left(lineEnd).split(' ');
    if (parts.size() != 3 || parts[0] != "GET") return std::nullopt;
    const QByteArray& target = parts[1];
    const qsizetype question = target.indexOf('?');
    if (question < 0) return std::nullopt;
    if (QString::fromUtf8(QByteArray::fromPercentEncoding(target.left(question))) != path) return std::nullopt;
    for (const QByteArray& item : target.mid(question + 1).split('&')) {
        const qsizetype equals = item.indexOf('=');
        if (equals < 0) continue;
        const QByteArray key = item.left(equals);
        if (key != "ckWebAuthToken" && key != "ckSession") continue;
        // Escapes are undone and a "+" stays a "+": base64 holds "+" and never a space.
        const QByteArray value = QByteArray::fromPercentEncoding(item.mid(equals + 1));
        if (isTokenText(value)) return value.toStdString();
    }
    return std::nullopt;
}

QByteArray browserAnswer(bool signedIn) {
    const QByteArray status = signedIn ? "200 OK" : "400 Bad Request";
    const QByteArray text = signedIn
                                ? "Tallio Companion is signed in to iCloud. You can close this window."
                                : "Tallio Companion was not signed in: no web-auth token came with this address.";
    const QByteArray body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tallio Companion</title>"
                            "</head><body><p>" +
                            text + "</p></body></html>";
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

CloudSignInCallback::CloudSignInCallback(const QUrl& callback) : server_(std::make_unique<QTcpServer>()) {
    const QString host = callback.host();
    const int port = callback.port();
    if (!callback.isValid() || callback.scheme() != QLatin1String("http") ||
        (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost")) || port <= 0) {
        throw CloudSignInError("The sign-in callback \"" + callback.toString().toStdString() +
                               "\" is not an http address of 127.0.0.1 with a port.");
    }
    path_ = callback.path().isEmpty() ? QStringLiteral("/") : callback.path();
    // The loopback interface only: nothing off this computer can reach the listener.
    if (!server_->listen(QHostAddress(QHostAddress::LocalHost), quint16(port))) {
        throw CloudSignInError("The sign-in callback port " + std::to_string(port) +
                               " of 127.0.0.1 is in use: " + server_->errorString().toStdString());
    }
}

CloudSignInCallback::~CloudSignInCallback() = default;

QCoro::Task<std::string> CloudSignInCallback::receive(std::chrono::milliseconds limit) {
    QTcpSocket* accepted = co_await qCoro(server_.get()).waitForNewConnection(limit);
    // One request and no other: from here on nothing reaches the listener.
    server_->close();
    if (accepted == nullptr) {
        throw CloudSignInError("No sign-in came back within " +
                               std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + " s.");
    }
    const std::unique_ptr<QTcpSocket, SocketDeleter> socket(accepted);
    socket->setParent(nullptr);
    QByteArray head;
    const Clock::time_point deadline = Clock::now() + kRequestTime;
    while (!head.contains("\r\n\r\n") && head.size() <= kMaximumRequestBytes) {
        if (socket->bytesAvailable() == 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !co_await qCoro(socket.get()).waitForReadyRead(left)) break;
        }
        head += socket->read(kMaximumRequestBytes + 1 - head.size());
    }
    const std::optional<std::string> token = callbackToken(head, path_);
    socket->write(browserAnswer(token.has_value()));
    co_await qCoro(socket.get()).waitForBytesWritten(std::chrono::seconds(2));
    socket->disconnectFromHost();
    if (!token) throw CloudSignInError("The browser came back without a web-auth token.");
    co_return *token;
}

}  // namespace tallio
