#pragma once

// Helpers for the provider clients' tests: a real HTTP server on the loopback interface that
// serves fixture bodies and records what it received, and a way to await a coroutine from a
// test body.

#include <QByteArray>
#include <QCoroTask>
#include <QEventLoop>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tallio::test {

// One request as the server received it.
struct RecordedRequest final {
    std::string method;
    std::string path;                                 // without the query
    std::multimap<std::string, std::string> query;    // decoded query items
    std::multimap<std::string, std::string> headers;  // names as received
    std::string body;
    std::string target;  // the request target as sent: path and query, percent-encoding kept

    // The value of a header, matched without regard to letter case; none when absent.
    std::optional<std::string> header(const std::string& name) const;
};

// What the server answers on one path.
struct FixtureReply final {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    bool hang = false;           // never answer (until the server is released or stopped)
    std::string afterRequestTo;  // answer only once a request to this path has arrived

    static FixtureReply withBody(int status, std::string body);
    static FixtureReply redirect(std::string location, int status = 302);
    static FixtureReply hanging();
    FixtureReply& afterRequest(std::string path) {
        afterRequestTo = std::move(path);
        return *this;
    }
};

// An HTTP server on 127.0.0.1 and a free port, on its own thread. Paths without a reply get
// 404 with an empty body. The server closes each connection after one answer.
class LocalHTTPServer final {
public:
    LocalHTTPServer();
    // An HTTPS server with this certificate and key (PEM files).
    LocalHTTPServer(const std::string& certificatePath, const std::string& keyPath);
    ~LocalHTTPServer();
    LocalHTTPServer(const LocalHTTPServer&) = delete;
    LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

    // "http://127.0.0.1:<port>" ("https" for the HTTPS server)
    QUrl origin() const;
    int port() const { return port_; }

    // The reply for `path` (exact, without query), whatever the method.
    void reply(const std::string& path, FixtureReply fixture);
    void reply(const std::string& path, int status, std::string body);

    std::vector<RecordedRequest> requests() const;
    // Requests on `path` that are still waiting for a hanging reply.
    int hangingCount() const;
    // Lets every hanging reply finish (with its status and body).
    void releaseHanging();

private:
    explicit LocalHTTPServer(std::unique_ptr<httplib::Server> server);
    void handle(const httplib::Request& request, httplib::Response& response);

    std::unique_ptr<httplib::Server> server_;
    bool secure_ = false;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_;  // a release, or a new request
    bool releasing_ = false;
    int hanging_ = 0;
    std::map<std::string, FixtureReply> replies_;
    std::vector<RecordedRequest> requests_;
};

// A plain HTTP server on 127.0.0.1, served by the thread that runs the event loop, which keeps
// the head of every request (request line and header lines) byte for byte: for what a parsing
// server would blur, such as the order of header lines or a value that ends in a blank. It
// answers 200 with `body(path)` and closes the connection.
class RawRequestRecorder final {
public:
    explicit RawRequestRecorder(std::function<QByteArray(const QByteArray& path)> body);
    QUrl origin() const;
    const std::vector<QByteArray>& heads() const { return heads_; }

private:
    std::function<QByteArray(const QByteArray&)> body_;
    QTcpServer server_;
    std::vector<QByteArray> heads_;
};

// A loopback server that writes raw answer bytes, for answers an HTTP library will not
// produce (an interim status line before the final one). Each request on a connection gets
// the chunks given for its path, written with a short pause between them; the connection
// stays open for further requests. Requests are read up to the end of their header block.
class RawHTTPServer final {
public:
    RawHTTPServer();
    ~RawHTTPServer();
    RawHTTPServer(const RawHTTPServer&) = delete;
    RawHTTPServer& operator=(const RawHTTPServer&) = delete;

    QUrl origin() const;
    void reply(const std::string& path, std::vector<std::string> chunks);
    // How many connections were accepted so far.
    int connectionCount() const;

private:
    void serve(int connection);

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<int> sockets_;
    std::map<std::string, std::vector<std::string>> replies_;
};

// A loopback server whose every answer carries a body of `bodyBytes` blanks, made as it is
// written and never held whole: declared by Content-Length, sent in chunks of 64 KiB, or
// declared and then withheld (a request for /moved is first redirected to /large). It counts
// the body bytes its connections took, which is how far a client read an answer before it
// closed the connection (the kernel's socket buffers take some of them too: what a client has
// not read yet, up to the system's limits, a few tens of MB at most).
class LargeBodyServer final {
public:
    enum class Framing { contentLength, chunked, declaredOnly };

    LargeBodyServer(int status, int64_t bodyBytes, Framing framing);
    ~LargeBodyServer();
    LargeBodyServer(const LargeBodyServer&) = delete;
    LargeBodyServer& operator=(const LargeBodyServer&) = delete;

    QUrl origin() const;
    // Body bytes the connections took so far (the chunks' framing not counted).
    int64_t bodyBytesSent() const { return sent_.load(); }
    // Answers that ended: their body all sent and the connection closed by the client, or
    // cut off by the client closing it.
    int endedAnswers() const { return ended_.load(); }

private:
    void serve(int connection);

    int status_;
    int64_t bodyBytes_;
    Framing framing_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int64_t> sent_{0};
    std::atomic<int> ended_{0};
    std::thread thread_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<int> sockets_;
};

// A port on 127.0.0.1 on which nothing listens (connections are refused).
int closedLoopbackPort();

// The value or the error of a finished task.
template <typename T>
struct TaskOutcome final {
    std::optional<T> value;
    std::exception_ptr error;

    // The error as E; fails the test (returns null) when the task did not throw an E.
    template <typename E>
    const E* errorAs() const {
        if (!error) return nullptr;
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return &e;  // the exception object lives as long as `error`
        } catch (...) {
            return nullptr;
        }
    }
};

// Runs the event loop until `task` has finished, catching what it throws. With `late`, sets it
// when the task had not finished `bound` after the start (it is still awaited to its end, since
// it may use what the caller holds).
template <typename T>
TaskOutcome<T> awaitTask(QCoro::Task<T> task, std::chrono::milliseconds bound = {}, bool* late = nullptr) {
    TaskOutcome<T> outcome;
    bool finished = false;
    QEventLoop loop;
    if (late) {
        *late = false;
        QTimer::singleShot(bound, &loop, [&finished, late] { *late = !finished; });
    }
    auto run = [](QCoro::Task<T>& awaited, TaskOutcome<T>& result, bool& done, QEventLoop& eventLoop) -> QCoro::Task<> {
        try {
            result.value.emplace(co_await awaited);
        } catch (...) {
            result.error = std::current_exception();
        }
        done = true;
        eventLoop.quit();
    };
    QCoro::Task<> runner = run(task, outcome, finished, loop);
    if (!finished) loop.exec();
    return outcome;
}

}  // namespace tallio::test
