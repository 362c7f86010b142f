#include "platform/CloudSignIn.h"

#include "platform/RegularFile.h"

#include <QCoroTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <sstream>

namespace tallio {

namespace {

using Clock = std::chrono::steady_clock;

// A browser's request head is a few hundred bytes; the callback reads no more than this of a
// connection, and keeps no more connections than this while it waits.
constexpr qsizetype kMaximumRequestBytes = 16 * 1024;
constexpr size_t kMaximumConnections = 16;
constexpr qsizetype kMaximumTokenBytes = 4096;
// How long an answered connection may take to read its answer before it is cut.
constexpr std::chrono::seconds kClosingBound{5};

struct SocketDeleter final {
    void operator()(QTcpSocket* socket) const { socket->deleteLater(); }
};
using Socket = std::unique_ptr<QTcpSocket, SocketDeleter>;

// A web-auth token is base64 text: printable, without spaces.
bool isTokenText(const QByteArray& value) {
    if (value.isEmpty() || value.size() > kMaximumTokenBytes) return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

QByteArray htmlEscaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped().toUtf8(); }

QByteArray httpAnswer(const QByteArray& status, const std::string& text, const QByteArray& extraHeaders = {}) {
    const QByteArray body =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tallio Companion</title>"
        "</head><body><p>" +
        htmlEscaped(text) + "</p></body></html>";
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n" +
           extraHeaders + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Sends `answer` and lets the connection close by itself once it has gone out (or, with a
// reader that does not take it, after kClosingBound).
void answerAndClose(QTcpSocket* socket, const QByteArray& answer) {
    socket->setParent(nullptr);
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kClosingBound, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->write(answer);
    // A page is far smaller than a socket's buffer: it leaves now, even when the process
    // ends before its event loop runs again.
    socket->flush();
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

// --- whose connection ---------------------------------------------------------------------

using AddressBytes = std::array<uint8_t, 16>;

// The address as IPv6 bytes, an IPv4 address in its IPv4-mapped form.
AddressBytes addressBytes(const QHostAddress& address) {
    AddressBytes bytes{};
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 value = address.toIPv4Address();
        bytes[10] = bytes[11] = 0xff;
        for (int index = 0; index < 4; ++index) bytes[size_t(12 + index)] = uint8_t(value >> (24 - 8 * index));
        return bytes;
    }
    const Q_IPV6ADDR value = address.toIPv6Address();
    std::memcpy(bytes.data(), value.c, bytes.size());
    return bytes;
}

// One address of the kernel's table: "0100007F:1F90" (IPv4) or 32 hex digits and a port
// (IPv6). The kernel writes each 32-bit word of the address, which it holds in network byte
// order, as a number in this machine's byte order; so reading each word as a number and
// laying it down in this machine's order gives back the bytes in network order.
std::optional<std::pair<AddressBytes, uint16_t>> tableAddress(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon);
    const std::string_view portHex = text.substr(colon + 1);
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    AddressBytes bytes{};
    const size_t offset = hex.size() == 8 ? 12 : 0;
    if (hex.size() == 8) bytes[10] = bytes[11] = 0xff;
    for (size_t word = 0; word * 8 < hex.size(); ++word) {
        uint32_t value = 0;
        const char* first = hex.data() + word * 8;
        const auto [end, error] = std::from_chars(first, first + 8, value, 16);
        if (error != std::errc() || end != first + 8) return std::nullopt;
        std::memcpy(bytes.data() + offset + word * 4, &value, 4);
    }
    uint16_t port = 0;
    const auto [end, error] = std::from_chars(portHex.data(), portHex.data() + portHex.size(), port, 16);
    if (error != std::errc() || end != portHex.data() + portHex.size()) return std::nullopt;
    return std::pair{bytes, port};
}

// The user that owns the other end of a loopback connection the listener accepted: the
// socket whose own end is the connection's peer and whose other end is the listener's.
std::optional<uint32_t> peerOwner(const QTcpSocket& socket) {
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        if (const auto owner = tcpSocketOwner(readRegularFile(table).contents, socket.peerAddress(), socket.peerPort(),
                                              socket.localAddress(), socket.localPort())) {
            return owner;
        }
    }
    return std::nullopt;
}

// --- what a request is ----------------------------------------------------------------------

// A header's value, trimmed; none when the head does not hold it.
std::optional<QByteArray> headerValue(const QList<QByteArray>& lines, const QByteArray& name) {
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const QByteArray& line = lines[index];
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return std::nullopt;
}

// The token of the query of a callback target ("?...ckWebAuthToken=<token>..."). The
// reference names the query item "ckWebAuthToken"; "ckSession" is taken too, the name the
// item is also seen under on redirects.
std::optional<std::string> queryToken(const QByteArray& query) {
    for (const QByteArray& item : query.split('&')) {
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

// What a whole request is to the sign-in: the browser's coming back to the callback (with its
// token, if it brought one), or a request to answer with `refusal` and otherwise ignore.
struct Verdict final {
    QByteArray refusal;
    std::optional<std::string> token;
    bool isCallback() const { return refusal.isEmpty(); }
};

Verdict verdict(const QByteArray& head, bool fromThisUser, const QString& path) {
    if (!fromThisUser) {
        return {httpAnswer("403 Forbidden", "This request does not come from the user who is signing in."), {}};
    }
    const qsizetype headEnd = head.indexOf("\r\n\r\n");
    if (headEnd < 0) return {httpAnswer("431 Request Header Fields Too Large", "The request is too large."), {}};
    const QList<QByteArray> lines = head.left(headEnd).split('\n');
    const QList<QByteArray> parts = lines[0].trimmed().split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
        return {httpAnswer("400 Bad Request", "This is not a request of the sign-in."), {}};
    }
    if (parts[0] != "GET") {
        return {httpAnswer("405 Method Not Allowed", "The sign-in comes back with GET only.", "Allow: GET\r\n"), {}};
    }
    const QByteArray& target = parts[1];
    const qsizetype question = target.indexOf('?');
    const QByteArray targetPath = question < 0 ? target : target.left(question);
    if (QString::fromUtf8(QByteArray::fromPercentEncoding(targetPath)) != path) {
        return {httpAnswer("404 Not Found", "Nothing is here."), {}};
    }
    // Browsers mark what a request is for; the sign-in comes back as a top-level navigation,
    // never as an image, a script or a frame that some web page asked for.
    const auto mode = headerValue(lines, "Sec-Fetch-Mode");
    const auto destination = headerValue(lines, "Sec-Fetch-Dest");
    if ((mode && mode->compare("navigate", Qt::CaseInsensitive) != 0) ||
        (destination && destination->compare("document", Qt::CaseInsensitive) != 0)) {
        return {httpAnswer("403 Forbidden", "Only the browser's own page signs in here."), {}};
    }
    return {{}, question < 0 ? std::nullopt : queryToken(target.mid(question + 1))};
}

}  // namespace

std::optional<uint32_t> tcpSocketOwner(std::string_view table, const QHostAddress& address, uint16_t port,
                                       const QHostAddress& remoteAddress, uint16_t remotePort) {
    const std::pair own{addressBytes(address), port};
    const std::pair other{addressBytes(remoteAddress), remotePort};
    // Rows: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
    // inode ...". Only an established connection of a socket that still exists names its owner:
    // a closing or closed one (TIME_WAIT, FIN_WAIT2), whose program may be gone, says uid 0
    // and inode 0, which would pass any other user's connection off as root's.
    constexpr std::string_view established = "01";
    std::istringstream rows{std::string(table)};
    std::string row;
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode)) {
            continue;
        }
        if (state != established || inode == "0") continue;
        if (tableAddress(local) != own || tableAddress(remote) != other) continue;
        uint32_t owner = 0;
        const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
        if (error == std::errc() && end == uid.data() + uid.size()) return owner;
    }
    return std::nullopt;
}

// --- the reply -----------------------------------------------------------------------------

struct CloudSignInReply::Browser final {
    std::unique_ptr<QTcpSocket> socket;
    QTimer bound;

    void answer(bool ok, const std::string& message) {
        if (!socket) return;
        bound.stop();
        answerAndClose(socket.release(), httpAnswer(ok ? "200 OK" : "400 Bad Request", message));
    }
};

CloudSignInReply::CloudSignInReply(std::string token, std::unique_ptr<QTcpSocket> browser)
    : token_(std::move(token)), browser_(std::make_unique<Browser>()) {
    browser_->socket = std::move(browser);
    browser_->bound.setSingleShot(true);
    QObject::connect(&browser_->bound, &QTimer::timeout, [browser = browser_.get()] {
        browser->answer(
            false, "Tallio Companion is still finishing the sign-in; where you started it, it says when it is done.");
    });
    browser_->bound.start(answerBound);
}

CloudSignInReply::~CloudSignInReply() {
    if (browser_) browser_->answer(false, "Tallio Companion did not finish the sign-in.");
}

CloudSignInReply::CloudSignInReply(CloudSignInReply&&) noexcept = default;
CloudSignInReply& CloudSignInReply::operator=(CloudSignInReply&& other) noexcept {
    if (this != &other) {
        if (browser_) browser_->answer(false, "Tallio Companion did not finish the sign-in.");
        token_ = std::move(other.token_);
        browser_ = std::move(other.browser_);
    }
    return *this;
}

void CloudSignInReply::finish(bool ok, const std::string& message) {
    if (browser_) browser_->answer(ok, message);
}

// --- the listener --------------------------------------------------------------------------

CloudSignInCallback::CloudSignInCallback(const QUrl& callback) {
    const QString host = callback.host();
    const int port = callback.port();
    const bool literal = host == QLatin1String("127.0.0.1");
    if (!callback.isValid() || callback.scheme() != QLatin1String("http") ||
        (!literal && host != QLatin1String("localhost")) || port <= 0) {
        throw CloudSignInError("The sign-in callback \"" + callback.toString().toStdString() +
                               "\" is not an http address of 127.0.0.1 or localhost with a port.");
    }
    path_ = callback.path().isEmpty() ? QStringLiteral("/") : callback.path();
    // The loopback interface only: nothing off this computer can reach the listener. A
    // browser sends "localhost" to whichever of the two loopback addresses it resolves first,
    // so both are held; a computer without IPv6 has no ::1 that anyone else could hold.
    std::vector<QHostAddress> addresses{QHostAddress(QHostAddress::LocalHost)};
    if (!literal) addresses.emplace_back(QHostAddress::LocalHostIPv6);
    for (const QHostAddress& address : addresses) {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(address, quint16(port))) {
            const auto error = server->serverError();
            if (address.protocol() == QAbstractSocket::IPv6Protocol &&
                (error == QAbstractSocket::UnsupportedSocketOperationError ||
                 error == QAbstractSocket::SocketAddressNotAvailableError)) {
                continue;
            }
            throw CloudSignInError("The sign-in callback port " + std::to_string(port) + " of " +
                                   address.toString().toStdString() +
                                   " is in use: " + server->errorString().toStdString());
        }
        servers_.push_back(std::move(server));
    }
}

CloudSignInCallback::~CloudSignInCallback() = default;

QCoro::Task<CloudSignInReply> CloudSignInCallback::receive(std::chrono::milliseconds limit) {
    // A browser may open connections it never sends on (speculative ones), and any process of
    // this computer may connect too: every connection is read until its request is whole,
    // and only the browser's coming back ends the wait.
    struct Connection final {
        Socket socket;
        bool fromThisUser = false;
        Clock::time_point lastHeard;
        QByteArray head;
        bool whole() const { return head.contains("\r\n\r\n") || head.size() > kMaximumRequestBytes; }
    };
    std::vector<Connection> connections;
    QTimer wake;
    wake.setSingleShot(true);
    const auto rouse = [&wake] { wake.start(0); };
    for (const auto& server : servers_) QObject::connect(server.get(), &QTcpServer::newConnection, &wake, rouse);
    const uid_t user = getuid();
    const Clock::time_point deadline = Clock::now() + limit;
    std::optional<Connection> callback;
    std::optional<std::string> token;
    while (!callback) {
        for (const auto& server : servers_) {
            while (QTcpSocket* accepted = server->nextPendingConnection()) {
                accepted->setParent(nullptr);
                Socket socket(accepted);
                QObject::connect(accepted, &QIODevice::readyRead, &wake, rouse);
                QObject::connect(accepted, &QAbstractSocket::disconnected, &wake, rouse);
                // Told now, while the other end certainly still exists.
                const bool fromThisUser = peerOwner(*accepted) == uint32_t(user);
                // Full: the connection heard from least recently makes room, so that idle
                // connections cannot shut the browser out.
                if (connections.size() >= kMaximumConnections) {
                    connections.erase(std::min_element(
                        connections.begin(), connections.end(),
                        [](const Connection& a, const Connection& b) { return a.lastHeard < b.lastHeard; }));
                }
                connections.push_back(Connection{std::move(socket), fromThisUser, Clock::now(), {}});
            }
        }
        for (auto connection = connections.begin(); connection != connections.end();) {
            const QByteArray bytes = connection->socket->read(kMaximumRequestBytes + 1 - connection->head.size());
            if (!bytes.isEmpty()) connection->lastHeard = Clock::now();
            connection->head += bytes;
            if (!connection->whole()) {
                // Gone before its request was whole: its place is free again.
                if (connection->socket->state() == QAbstractSocket::UnconnectedState &&
                    connection->socket->bytesAvailable() == 0) {
                    connection = connections.erase(connection);
                } else {
                    ++connection;
                }
                continue;
            }
            Verdict judged = verdict(connection->head, connection->fromThisUser, path_);
            if (judged.isCallback()) {
                callback = std::move(*connection);
                token = std::move(judged.token);
                break;
            }
            answerAndClose(connection->socket.release(), judged.refusal);
            connection = connections.erase(connection);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (callback || left.count() <= 0) break;
        wake.start(left);
        co_await wake;
    }
    // One coming back and no other: from here on nothing reaches the listener.
    for (const auto& server : servers_) server->close();
    connections.clear();
    if (!callback) {
        throw CloudSignInError("No sign-in came back within " +
                               std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + " s.");
    }
    QObject::disconnect(callback->socket.get(), nullptr, &wake, nullptr);
    if (!token) {
        answerAndClose(callback->socket.release(),
                       httpAnswer("400 Bad Request",
                                  "Tallio Companion was not signed in: no web-auth token came with this address."));
        throw CloudSignInError("The browser came back without a web-auth token.");
    }
    co_return CloudSignInReply(std::move(*token), std::unique_ptr<QTcpSocket>(callback->socket.release()));
}

}  // namespace tallio
