#pragma once

// The loopback end of the protocol's own sign-in, this platform's counterpart of the
// system's iCloud account (CloudContainer::signIn drives it). The sign-in page sends the
// browser on to the callback address that the container's owner registered with the API
// token as its "URL redirect" sign-in callback, with the web-auth token in the query
// ("ckWebAuthToken"). Here that address is one of this computer's loopback interface.
//
// The address is fixed in advance, so nothing in it can tie a request to one sign-in, and
// every process on this computer can reach the loopback interface. The listener is open only
// while a sign-in waits, and the one request it takes is the browser's coming back: a GET of
// the callback's path, that the browser marks as a top-level navigation where it marks
// requests at all (Sec-Fetch-Mode, Sec-Fetch-Dest), over a connection whose other end
// belongs to the user who runs the sign-in. Any other request is answered with an error
// status and the listener goes on waiting.

#include <QCoroTask>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QHostAddress;
class QTcpServer;
class QTcpSocket;

namespace tallio {

// Why a sign-in did not happen, in words for the user; nothing was changed.
class CloudSignInError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The browser's coming back with a web-auth token, its page not answered yet: its connection
// stays open until finish() answers it, so that the page can tell the outcome of what the
// caller does with the token (checking it, storing it). Past answerBound the listener
// answers the page by itself, saying that the outcome is shown where the sign-in was started.
class CloudSignInReply final {
public:
    static constexpr std::chrono::seconds answerBound{120};

    CloudSignInReply(std::string token, std::unique_ptr<QTcpSocket> browser);
    // Unanswered, the page is told that the sign-in did not finish.
    ~CloudSignInReply();
    CloudSignInReply(CloudSignInReply&&) noexcept;
    CloudSignInReply& operator=(CloudSignInReply&&) noexcept;

    const std::string& token() const { return token_; }
    // Answers the browser's page with `message` (200 when `ok`, 400 otherwise) and closes the
    // connection; returns at once. Only the first answer counts, later calls do nothing.
    void finish(bool ok, const std::string& message);

private:
    struct Browser;
    std::string token_;
    std::unique_ptr<Browser> browser_;
};

class CloudSignInCallback final {
public:
    // Listens at once on the loopback address the callback names: 127.0.0.1, or for
    // "localhost" both 127.0.0.1 and ::1 (where this computer has IPv6 at all), since a browser
    // may take either. Throws CloudSignInError when `callback` is not an http address of
    // 127.0.0.1 or localhost with a port, or when the port is taken on one of them.
    explicit CloudSignInCallback(const QUrl& callback);
    ~CloudSignInCallback();
    CloudSignInCallback(const CloudSignInCallback&) = delete;
    CloudSignInCallback& operator=(const CloudSignInCallback&) = delete;

    // Waits at most `limit` for the browser's coming back (see above), meanwhile answering
    // every other request with an error status; then stops listening and drops the other
    // connections. Returns the reply holding the web-auth token, the page still unanswered;
    // throws CloudSignInError when the browser did not come back in time, or came back
    // without a token (its page then says so).
    QCoro::Task<CloudSignInReply> receive(std::chrono::milliseconds limit);

private:
    QString path_;
    std::vector<std::unique_ptr<QTcpServer>> servers_;
};

// The user that owns the TCP socket whose own end is `address`:`port` and whose other end is
// `remoteAddress`:`remotePort`, as the kernel's socket tables say (the text of
// /proc/net/tcp or /proc/net/tcp6, given as `table`); none when no row names that connection
// as established and of a socket that exists (a non-zero inode).
// IPv4 addresses are also found in their IPv4-mapped form, as tcp6 lists them.
std::optional<uint32_t> tcpSocketOwner(std::string_view table, const QHostAddress& address, uint16_t port,
                                       const QHostAddress& remoteAddress, uint16_t remotePort);

}  // namespace tallio
