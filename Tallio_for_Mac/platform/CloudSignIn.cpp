#include "platform/CloudSignIn.h"

#include <QCoroAbstractSocket>
#include <QCoroTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <vector>

namespace tallio {

namespace {

using Clock = std::chrono::steady_clock;

// A browser's request head is a few hundred bytes; the callback reads no more than this of a
// connection, and keeps no more connections than this while it waits.
constexpr qsizetype kMaximumRequestBytes = 16 * 1024;
constexpr size_t kMaximumConnections = 16;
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
    const QByteArray text = signedIn ? "Tallio Companion is signed in to iCloud. You can close this window."
                                     : "Tallio Companion was not signed in: no web-auth token came with this address.";
    const QByteArray body =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tallio Companion</title>"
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
    // A browser may open connections it never sends on (speculative ones); the first request
    // that arrives whole is the one, whichever connection carries it.
    struct Connection final {
        std::unique_ptr<QTcpSocket, SocketDeleter> socket;
        QByteArray head;
        bool whole() const { return head.contains("\r\n\r\n") || head.size() > kMaximumRequestBytes; }
    };
    std::vector<Connection> connections;
    QTimer wake;
    wake.setSingleShot(true);
    QObject::connect(server_.get(), &QTcpServer::newConnection, &wake, [&wake] { wake.start(0); });
    const Clock::time_point deadline = Clock::now() + limit;
    Connection* request = nullptr;
    while (request == nullptr) {
        while (QTcpSocket* accepted = server_->nextPendingConnection()) {
            accepted->setParent(nullptr);
            QObject::connect(accepted, &QIODevice::readyRead, &wake, [&wake] { wake.start(0); });
            if (connections.size() < kMaximumConnections) {
                connections.push_back(Connection{std::unique_ptr<QTcpSocket, SocketDeleter>(accepted), {}});
            } else {
                accepted->deleteLater();
            }
        }
        for (Connection& connection : connections) {
            connection.head += connection.socket->read(kMaximumRequestBytes + 1 - connection.head.size());
            if (connection.whole()) {
                request = &connection;
                break;
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (request != nullptr || left.count() <= 0) break;
        wake.start(left);
        co_await wake;
    }
    // One request and no other: from here on nothing reaches the listener.
    server_->close();
    if (request == nullptr) {
        throw CloudSignInError("No sign-in came back within " +
                               std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + " s.");
    }
    QTcpSocket* socket = request->socket.get();
    const std::optional<std::string> token = callbackToken(request->head, path_);
    socket->write(browserAnswer(token.has_value()));
    co_await qCoro(socket).waitForBytesWritten(std::chrono::seconds(2));
    socket->disconnectFromHost();
    if (!token) throw CloudSignInError("The browser came back without a web-auth token.");
    co_return *token;
}

}  // namespace tallio
