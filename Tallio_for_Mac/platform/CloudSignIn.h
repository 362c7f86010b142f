#pragma once

// The loopback end of the protocol's own sign-in, this platform's counterpart of the
// system's iCloud account (CloudContainer::signIn drives it). The sign-in page sends the
// browser on to the callback address that the container's owner registered with the API
// token as its "URL redirect" sign-in callback, with the web-auth token in the query
// ("ckWebAuthToken"). Here that address is one of this computer's loopback interface.
//
// The address is fixed in advance, so nothing in it can tie a request to one sign-in: the
// listener is open only while a sign-in waits, takes exactly one request (the first that
// arrives whole, whatever it holds), answers it and stops listening.

#include <QCoroTask>
#include <QUrl>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

class QTcpServer;

namespace tallio {

// Why a sign-in did not happen, in words for the user; nothing was changed.
class CloudSignInError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CloudSignInCallback final {
public:
    // Listens at once on 127.0.0.1 at the callback's port. Throws CloudSignInError when
    // `callback` is not an http address of 127.0.0.1 or localhost with a port, or when the port
    // is taken.
    explicit CloudSignInCallback(const QUrl& callback);
    ~CloudSignInCallback();
    CloudSignInCallback(const CloudSignInCallback&) = delete;
    CloudSignInCallback& operator=(const CloudSignInCallback&) = delete;

    // Waits at most `limit` for the one request, answers the browser and stops listening;
    // connections that never send a request are dropped with it.
    // Returns the web-auth token of a GET of the callback's path; throws CloudSignInError when
    // no request came, or the one that came brought no token.
    QCoro::Task<std::string> receive(std::chrono::milliseconds limit);

private:
    QString path_;
    std::unique_ptr<QTcpServer> server_;
};

}  // namespace tallio
