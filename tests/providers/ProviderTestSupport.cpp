#include "ProviderTestSupport.h"

#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace tallio::test {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

FixtureReply FixtureReply::withBody(int status, std::string body) {
    FixtureReply fixture;
    fixture.status = status;
    fixture.body = std::move(body);
    return fixture;
}

FixtureReply FixtureReply::redirect(std::string location, int status) {
    FixtureReply fixture;
    fixture.status = status;
    fixture.contentType = "text/plain";
    fixture.headers.emplace_back("Location", std::move(location));
    return fixture;
}

FixtureReply FixtureReply::hanging() {
    FixtureReply fixture;
    fixture.hang = true;
    return fixture;
}

LocalHTTPServer::LocalHTTPServer() : LocalHTTPServer(std::make_unique<httplib::Server>()) {}

LocalHTTPServer::LocalHTTPServer(const std::string& certificatePath, const std::string& keyPath)
    : LocalHTTPServer(std::make_unique<httplib::SSLServer>(certificatePath.c_str(), keyPath.c_str())) {
    secure_ = true;
}

LocalHTTPServer::LocalHTTPServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    if (!server_->is_valid()) throw std::runtime_error("the local test server could not be set up");
    server_->set_keep_alive_max_count(1);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the local test server could not bind a port");
    // The socket listens from here on; connections wait in its backlog until the thread accepts.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only stops a server whose loop has started.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHTTPServer::~LocalHTTPServer() {
    releaseHanging();
    server_->stop();
    thread_.join();
}

QUrl LocalHTTPServer::origin() const {
    return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(secure_ ? "https" : "http").arg(port_));
}

void LocalHTTPServer::reply(const std::string& path, FixtureReply fixture) {
    const std::lock_guard lock(mutex_);
    replies_[path] = std::move(fixture);
}

void LocalHTTPServer::reply(const std::string& path, int status, std::string body) {
    reply(path, FixtureReply::withBody(status, std::move(body)));
}

std::vector<RecordedRequest> LocalHTTPServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

int LocalHTTPServer::hangingCount() const {
    const std::lock_guard lock(mutex_);
    return hanging_;
}

void LocalHTTPServer::releaseHanging() {
    {
        const std::lock_guard lock(mutex_);
        releasing_ = true;
    }
    released_.notify_all();
}

void LocalHTTPServer::handle(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    RecordedRequest recorded{request.method, request.path, {}, {}, request.body, request.target};
    for (const auto& [key, value] : request.params) recorded.query.emplace(key, value);
    for (const auto& [key, value] : request.headers) recorded.headers.emplace(key, value);
    requests_.push_back(std::move(recorded));
    released_.notify_all();

    const auto found = replies_.find(request.path);
    if (found == replies_.end()) {
        response.status = 404;
        return;
    }
    const FixtureReply fixture = found->second;
    if (!fixture.afterRequestTo.empty()) {
        released_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const RecordedRequest& earlier : requests_) {
                if (earlier.path == fixture.afterRequestTo) return true;
            }
            return releasing_;
        });
    }
    if (fixture.hang) {
        ++hanging_;
        // Bounded so that a broken test cannot keep the server thread forever.
        released_.wait_for(lock, std::chrono::seconds(30), [this] { return releasing_; });
        --hanging_;
    }
    response.status = fixture.status;
    for (const auto& [name, value] : fixture.headers) response.set_header(name, value);
    if (!fixture.body.empty() || fixture.status != 204) response.set_content(fixture.body, fixture.contentType);
}

RawRequestRecorder::RawRequestRecorder(std::function<QByteArray(const QByteArray& path)> body)
    : body_(std::move(body)) {
    if (!server_.listen(QHostAddress::LocalHost)) throw std::runtime_error("the raw test server could not listen");
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            auto received = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
                *received += socket->readAll();
                const qsizetype end = received->indexOf("\r\n\r\n");
                if (end < 0) return;
                const QByteArray head = received->left(end + 2);
                received->clear();
                heads_.push_back(head);
                const QByteArray target = head.split(' ').value(1);
                const QByteArray path = target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
                const QByteArray answer = body_(path);
                socket->write(
                    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    QByteArray::number(answer.size()) + "\r\n\r\n" + answer);
                socket->disconnectFromHost();
            });
        }
    });
}

QUrl RawRequestRecorder::origin() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()));
}

namespace {

// A socket listening on 127.0.0.1 and a free port.
int listenOnLoopback(int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        throw std::runtime_error("the raw test server could not listen");
    }
    port = ntohs(address.sin_port);
    return listener;
}

// Accepts connections until `listener` is shut down, records each in `sockets` under `mutex`
// and serves it on a thread of its own.
std::thread acceptConnections(int listener, std::mutex& mutex, const bool& stopping, std::vector<int>& sockets,
                              std::vector<std::thread>& workers, std::function<void(int)> serve) {
    return std::thread([listener, &mutex, &stopping, &sockets, &workers, serve = std::move(serve)] {
        for (;;) {
            const int connection = ::accept(listener, nullptr, nullptr);
            const std::lock_guard lock(mutex);
            if (connection < 0 || stopping) {
                if (connection >= 0) ::close(connection);
                return;
            }
            sockets.push_back(connection);
            workers.emplace_back(serve, connection);
        }
    });
}

// Stops the accepting thread and every connection's thread, and closes their sockets.
void stopServing(int listener, std::mutex& mutex, bool& stopping, std::thread& accepting, std::vector<int>& sockets,
                 std::vector<std::thread>& workers) {
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        // Wakes the accepting thread and every connection's reader.
        ::shutdown(listener, SHUT_RDWR);
        for (const int connection : sockets) ::shutdown(connection, SHUT_RDWR);
    }
    accepting.join();
    for (std::thread& worker : workers) worker.join();
    for (const int connection : sockets) ::close(connection);
    ::close(listener);
}

// Reads up to the end of the next request's header block, which it returns without its blank
// line (what follows stays in `received`); none when the connection ends first.
std::optional<std::string> readRequestHead(int connection, std::string& received) {
    char buffer[4096];
    size_t end;
    while ((end = received.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
        if (count <= 0) return std::nullopt;
        received.append(buffer, size_t(count));
    }
    std::string head = received.substr(0, end);
    received.erase(0, end + 4);
    return head;
}

// Adds what the socket took to `counted`, so that a connection the peer closed counts what
// it had taken.
bool sendAll(int connection, std::string_view bytes, std::atomic<int64_t>* counted = nullptr) {
    while (!bytes.empty()) {
        const ssize_t count = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count <= 0) return false;
        if (counted) *counted += count;
        bytes.remove_prefix(size_t(count));
    }
    return true;
}

}  // namespace

RawHTTPServer::RawHTTPServer() {
    listener_ = listenOnLoopback(port_);
    thread_ = acceptConnections(listener_, mutex_, stopping_, sockets_, workers_,
                                [this](int connection) { serve(connection); });
}

RawHTTPServer::~RawHTTPServer() { stopServing(listener_, mutex_, stopping_, thread_, sockets_, workers_); }

QUrl RawHTTPServer::origin() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }

void RawHTTPServer::reply(const std::string& path, std::vector<std::string> chunks) {
    const std::lock_guard lock(mutex_);
    replies_[path] = std::move(chunks);
}

int RawHTTPServer::connectionCount() const {
    const std::lock_guard lock(mutex_);
    return int(sockets_.size());
}

void RawHTTPServer::serve(int connection) {
    std::string received;
    for (;;) {
        const std::optional<std::string> request = readRequestHead(connection, received);
        if (!request) return;
        const std::string& head = *request;
        const size_t pathStart = head.find(' ') + 1;
        const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
        std::vector<std::string> chunks;
        {
            const std::lock_guard lock(mutex_);
            const auto found = replies_.find(path);
            if (found != replies_.end()) chunks = found->second;
        }
        if (chunks.empty()) chunks.emplace_back("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        for (size_t index = 0; index < chunks.size(); ++index) {
            if (index > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (!sendAll(connection, chunks[index])) return;
        }
    }
}

LargeBodyServer::LargeBodyServer(int status, int64_t bodyBytes, Framing framing)
    : status_(status), bodyBytes_(bodyBytes), framing_(framing) {
    listener_ = listenOnLoopback(port_);
    thread_ = acceptConnections(listener_, mutex_, stopping_, sockets_, workers_,
                                [this](int connection) { serve(connection); });
}

LargeBodyServer::~LargeBodyServer() { stopServing(listener_, mutex_, stopping_, thread_, sockets_, workers_); }

QUrl LargeBodyServer::origin() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }

void LargeBodyServer::serve(int connection) {
    std::string received;
    std::optional<std::string> request;
    // A request for /moved is sent on to /large, on the same connection.
    while ((request = readRequestHead(connection, received)) && request->find(" /moved ") != std::string::npos) {
        if (!sendAll(connection, "HTTP/1.1 302 Found\r\nLocation: /large\r\nContent-Length: 0\r\n\r\n")) return;
    }
    if (!request) return;
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Type: application/json\r\n";
    head += framing_ == Framing::chunked ? "Transfer-Encoding: chunked\r\n"
                                         : "Content-Length: " + std::to_string(bodyBytes_) + "\r\n";
    bool open = sendAll(connection, head + "\r\n");
    constexpr size_t kBlock = size_t(64) << 10;
    const std::string blanks(kBlock, ' ');
    for (int64_t left = framing_ == Framing::declaredOnly ? 0 : bodyBytes_; open && left > 0;) {
        const std::string_view block(blanks.data(), size_t(std::min<int64_t>(left, int64_t(kBlock))));
        if (framing_ == Framing::chunked) {
            char chunkHead[32];
            std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", block.size());
            open = sendAll(connection, chunkHead);
        }
        open = open && sendAll(connection, block, &sent_);
        if (framing_ == Framing::chunked) open = open && sendAll(connection, "\r\n");
        left -= int64_t(block.size());
    }
    if (open && framing_ == Framing::chunked) open = sendAll(connection, "0\r\n\r\n");
    // Waits for the client to close the connection (or the server to stop).
    char buffer[4096];
    while (open && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    ++ended_;
}

int closedLoopbackPort() {
    const int socketFD = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socketFD < 0) throw std::runtime_error("no socket for a free port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(socketFD, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socketFD, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(socketFD);
        throw std::runtime_error("no free loopback port");
    }
    ::close(socketFD);  // bound but never listened: connecting to it is refused
    return ntohs(address.sin_port);
}

}  // namespace tallio::test
