/*
 * Exercises the cloud container's browser sign-in and the loopback callback listener behind it.
 * The first fixture builds a CloudContainer against CloudTestServer with a shared in-memory token
 * store. It lets a TestBrowser follow the sign-in page the container opens, then checks the stored
 * token and the user the server names. The listener tests talk to CloudSignInCallback over raw
 * sockets from a second thread while the test thread awaits receive() and finishes the reply, so
 * what the browser reads depends on that finish call. The last test feeds tcpSocketOwner
 * hand-written kernel socket tables.
 */
#include "platform/CloudSyncEngine.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "CloudTestServer.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <thread>

using namespace tallio;
using namespace tallio::test;

namespace {

// The protocol's sign-in against the loopback server: its "authentication required" answers
// name its own sign-in page, which signs a user in and sends the browser on to the callback.
class CloudSignInTest : public ::testing::Test {
public:
    CloudTestServer server;
    // Shared with every container built by container(), so the token one sign-in saves is what the
    // next container and the assertions read.
    std::shared_ptr<InMemoryWebAuthTokenStore> tokens = std::make_shared<InMemoryWebAuthTokenStore>();
    TestBrowser browser;
    // Built once per fixture from freeLoopbackPort(), so every container of one test shares the
    // same callback address.
    QUrl callback = QUrl(QStringLiteral("http://127.0.0.1:%1/icloud-sign-in").arg(freeLoopbackPort()));
    // Every page the container asked to open, in order; tests compare it with the server's own
    // /sign-in address.
    std::vector<QUrl> opened;

    // Copies the server's configuration and overrides only the API token and the callback; passing
    // "" exercises the case of no API token.
    std::shared_ptr<CloudContainer> container(std::string apiToken = CloudTestServer::apiToken) {
        CloudWebConfiguration configuration = server.configuration();
        configuration.apiToken = std::move(apiToken);
        configuration.signInCallback = callback;
        return std::make_shared<CloudContainer>(tokens, configuration);
    }
    // Signs in, the browser opening the page it is given; the failure's text, "" on success.
    std::string signIn(CloudContainer& account, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       bool browse = true) {
        // A CloudSignInError becomes its message; any other exception passes through and fails the
        // test.
        try {
            awaitTask(account.signIn(
                [this, browse](const QUrl& page) {
                    opened.push_back(page);
                    // With browse false the page is recorded but never visited, so nothing reaches
                    // the callback and the wait runs out at limit.
                    if (browse) browser.open(page);
                },
                limit));
            return {};
        } catch (const CloudSignInError& error) {
            return error.what();
        }
    }
    std::optional<std::string> user(CloudContainer& account) {
        // The server's answer for the caller's user record name, which is how the tests tell which
        // account the stored token signs in.
        return awaitTask(account.privateCloudDatabase().callerUserRecordName(nullptr));
    }
};

TEST_F(CloudSignInTest, TheCallbackBringsTheTokenAndASecondSignInReplacesTheFirst) {
    auto account = container();
    // Before any sign-in the store holds no token, so the account reports noAccount rather than
    // failing.
    EXPECT_EQ(awaitTask(account->accountStatus()), CloudAccountStatus::noAccount);
    server.setSignInPage({"_alice", callback});
    // A browser may open a connection ahead that it never sends on; the request is what counts.
    QTcpSocket idle;
    std::string failure;
    try {
        awaitTask(account->signIn(
            [&](const QUrl& page) {
                // Connected before the browser visits, so the listener already holds a silent
                // connection when the real request arrives; the sign-in must still succeed.
                idle.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(callback.port()));
                idle.waitForConnected(5000);
                opened.push_back(page);
                browser.open(page);
            },
            std::chrono::seconds(5)));
    } catch (const CloudSignInError& error) {
        failure = error.what();
    }
    EXPECT_EQ(failure, "");
    // 200 means the callback answered the browser's coming back with a success page.
    EXPECT_EQ(browser.finish(), 200);
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl(server.origin().toString() + "/sign-in")});
    // Kept so the second sign-in can be shown to store a different token.
    const std::optional<std::string> first = tokens->load();
    ASSERT_TRUE(first);
    EXPECT_EQ(user(*account), "_alice");

    server.setSignInPage({"_bob", callback});
    EXPECT_EQ(signIn(*account), "");
    EXPECT_NE(tokens->load(), first);
    EXPECT_EQ(user(*account), "_bob");

    // The callback took its one request and listens no more: a second one changes nothing.
    const std::optional<std::string> kept = tokens->load();
    // A well-formed token query on the right path, sent after the listener has taken its one
    // request.
    QUrl forged = callback;
    forged.setQuery(QStringLiteral("ckWebAuthToken=forged"));
    browser.open(forged);
    // -1 rather than an HTTP status, matching a callback that no longer takes connections; the
    // stored token is unchanged.
    EXPECT_EQ(browser.finish(), -1);
    EXPECT_EQ(tokens->load(), kept);
}

TEST_F(CloudSignInTest, ASignInThatBringsNoTokenChangesNothing) {
    // One way a sign-in ends without a new token; says is matched as a substring of the error
    // text.
    struct Case {
        const char* name;
        std::function<void(CloudSignInTest&)> arrange;
        const char* says;  // a part of the text the user reads
        // Defaults keep the server's token and a browser that visits; only the cases that differ
        // override them.
        std::string apiToken = CloudTestServer::apiToken;
        bool browse = true;
    };
    const char* noToken = "came back without a web-auth token";
    // Declared outside the cases so the port it takes stays held during that case's sign-in, not
    // just inside arrange.
    QTcpServer occupied;
    const std::vector<Case> cases = {
        {"the page sends the browser back without a token",
         [](CloudSignInTest& t) {
             // The third field false has the page send the browser back to the callback without
             // the token query.
             t.server.setSignInPage({"_alice", t.callback, false});
         },
         noToken},
        {"the page sends the browser to another path",
         [](CloudSignInTest& t) {
             QUrl elsewhere = t.callback;
             elsewhere.setPath(QStringLiteral("/elsewhere"));
             // A redirect to another path brings no sign-in to the callback, so the wait ends with
             // the no-sign-in message.
             t.server.setSignInPage({"_alice", elsewhere});
         },
         "No sign-in came back"},
        {"nobody comes back", [](CloudSignInTest&) {}, "No sign-in came back", CloudTestServer::apiToken, false},
        {"the service's check names no user",
         [](CloudSignInTest& t) {
             t.server.setSignInPage({"_alice", t.callback});
             // An empty userRecordName in the check after the callback makes the sign-in fail even
             // though a token arrived; the earlier token must stay.
             t.server.answerNext("users/caller", Json{{"userRecordName", ""}});
         },
         "does not name the signed-in user"},
        {"the server names a page that is not of the web",
         [](CloudSignInTest& t) { t.server.setSignInPageAddress("file:///etc/passwd"); }, "no sign-in page"},
        {"no API token", [](CloudSignInTest&) {}, "cloudKit.apiToken", ""},
        {"a callback off the loopback interface",
         [](CloudSignInTest& t) { t.callback = QUrl(QStringLiteral("http://192.0.2.1:8080/icloud-sign-in")); },
         "not an http address of 127.0.0.1 or localhost"},
        {"the callback's port is taken",
         [&occupied](CloudSignInTest& t) {
             // ASSERT inside the lambda returns only from the lambda, not from the test, so the
             // loop goes on if listen fails.
             ASSERT_TRUE(occupied.listen(QHostAddress(QHostAddress::LocalHost), quint16(t.callback.port())));
         },
         "is in use"},
    };
    // A token from an earlier sign-in that every failing case must leave in place.
    tokens->save("earlier-sign-in");
    for (const Case& c : cases) {
        // Cases may change the callback; it is restored at the end of the loop so each case starts
        // from the fixture's address.
        const QUrl callbackBefore = callback;
        c.arrange(*this);
        auto account = container(c.apiToken);
        opened.clear();
        // 500 ms keeps the cases that wait for a browser that never comes back short.
        const std::string said = signIn(*account, std::chrono::milliseconds(500), c.browse);
        EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
        // Settles any visit left pending so it does not spill into the next case.
        browser.finish();
        EXPECT_EQ(tokens->load(), "earlier-sign-in") << c.name;
        // Only the server's own page is ever opened.
        for (const auto& page : opened) EXPECT_EQ(page, QUrl(server.origin().toString() + "/sign-in")) << c.name;
        callback = callbackBefore;
        server.setSignInPageAddress("");
    }
}

TEST_F(CloudSignInTest, ARefusedSessionIsForgottenAndAsksForASignIn) {
    auto account = container();
    server.setSignInPage({"_alice", callback});
    ASSERT_EQ(signIn(*account), "");
    // The session ends on the server's side (it expired, or its token was retired).
    server.signOut();
    // The first request after the server's sign-out fails with notAuthenticated, and the container
    // drops the stored token as it does.
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(account->accountStatus()); }), CloudErrorCode::notAuthenticated);
    EXPECT_FALSE(tokens->load());
    // With no token left, the status is noAccount again rather than an error.
    EXPECT_EQ(awaitTask(account->accountStatus()), CloudAccountStatus::noAccount);

    ASSERT_EQ(signIn(*account), "");
    EXPECT_EQ(awaitTask(account->accountStatus()), CloudAccountStatus::available);
    // signOut resolves to nullopt on success and, like the refused session, clears the store.
    EXPECT_EQ(awaitTask(account->signOut()), std::nullopt);
    EXPECT_FALSE(tokens->load());
    EXPECT_EQ(awaitTask(account->accountStatus()), CloudAccountStatus::noAccount);
}

// --- the listener, as the browser and other local processes meet it ---------------------------

// A loopback address with its socket family, so that a client connects as an IPv4, an IPv6 or
// an IPv4-mapped IPv6 socket.
struct Endpoint final {
    sockaddr_storage address{};
    socklen_t length = 0;

    Endpoint(const char* host, int port) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(uint16_t(port));
            length = sizeof(sockaddr_in);
        } else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(uint16_t(port));
            length = sizeof(sockaddr_in6);
        }
    }
    // A connected socket, -1 when the connection was refused.
    int connect() const {
        const int socket = ::socket(address.ss_family, SOCK_STREAM, 0);
        // A 10-second receive timeout keeps recv in roundTrip from blocking forever on a listener
        // that never answers.
        timeval patience{10, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            close(socket);
            return -1;
        }
        return socket;
    }
};

// Sends `request` and reads the answer until the listener closes the connection: the answer's
// text, "" when none came (refused, dropped, or nothing within 10 s).
std::string roundTrip(const Endpoint& endpoint, const std::string& request) {
    const int socket = endpoint.connect();
    if (socket < 0) return "";
    std::string answer;
    // MSG_NOSIGNAL turns a send to a closed connection into an error instead of SIGPIPE; a short
    // send skips reading and yields "".
    if (send(socket, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[4096];
        // Reads until recv returns 0 (closed) or fails, the timeout included, so whatever part of
        // the answer came is kept.
        for (ssize_t got; (got = recv(socket, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(got));
    }
    close(socket);
    return answer;
}

// Everything up to the first CRLF, or the whole text when there is none; for example "" for no
// answer.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string get(const std::string& target, const std::string& headers = {}) {
    // Each line of headers must end in CRLF; the final CRLF closes the head.
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// What a browser sends when the sign-in page sends it back to the callback.
std::string comingBack(const std::string& token) {
    // The Sec-Fetch headers mark a top-level navigation from another site, which the listener
    // tests below accept on the callback path where image, fetch and frame requests get 403.
    return get("/icloud-sign-in?ckWebAuthToken=" + token,
               "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: cross-site\r\n");
}

class CloudSignInListenerTest : public ::testing::Test {
public:
    int port = freeLoopbackPort();
    QUrl callback = QUrl(QStringLiteral("http://127.0.0.1:%1/icloud-sign-in").arg(port));
};

TEST_F(CloudSignInListenerTest, OtherRequestsAreRefusedAndTheWaitGoesOnForTheBrowsersComingBack) {
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // Each is refused with its own status without ending the wait; the listener still hands over
    // the browser's token afterwards.
    const std::vector<Case> cases = {
        {"the browser's icon", get("/favicon.ico", "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"),
         "HTTP/1.1 404 Not Found"},
        {"another path with a token", get("/elsewhere?ckWebAuthToken=forged"), "HTTP/1.1 404 Not Found"},
        {"a POST of the callback", "POST /icloud-sign-in?ckWebAuthToken=forged HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"an image of a web page",
         get("/icloud-sign-in?ckWebAuthToken=forged", "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"),
         "HTTP/1.1 403 Forbidden"},
        {"a web page's fetch", get("/icloud-sign-in?ckWebAuthToken=forged", "sec-fetch-mode: cors\r\n"),
         "HTTP/1.1 403 Forbidden"},
        {"a frame of a web page",
         get("/icloud-sign-in?ckWebAuthToken=forged", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n"),
         "HTTP/1.1 403 Forbidden"},
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a head past the cap", get("/icloud-sign-in?ckWebAuthToken=forged", "X-Padding: " + std::string(20000, 'a')),
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    // Constructed before the client thread starts, so the port is bound when the first connection
    // comes.
    CloudSignInCallback listener(callback);
    const Endpoint endpoint("127.0.0.1", port);
    std::vector<std::string> answers;
    std::string browserAnswer;
    // One after another, each waiting for its answer; the browser last.
    std::thread client([&] {
        for (const Case& c : cases) answers.push_back(roundTrip(endpoint, c.request));
        // The token is sent percent-encoded; %2B must come back as '+', as the check on
        // reply->token() shows.
        browserAnswer = roundTrip(endpoint, comingBack("Web%2BAuth/1=="));
    });
    std::optional<CloudSignInReply> reply;
    try {
        // receive resolves with the accepted coming back; the other requests are answered while it
        // waits.
        reply.emplace(awaitTask(listener.receive(std::chrono::seconds(20))));
    } catch (const CloudSignInError& error) {
        ADD_FAILURE() << error.what();
    }
    // The page is answered only once the caller knows the outcome.
    if (reply) {
        EXPECT_EQ(reply->token(), "Web+Auth/1==");
        // The text reaches the page HTML-escaped, and the second finish is ignored, as the checks
        // after join show.
        reply->finish(true, "Signed in as <_alice>.");
        reply->finish(false, "too late");
    }
    client.join();
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(statusLine(answers[index]), cases[index].status) << cases[index].name;
    }
    EXPECT_EQ(statusLine(browserAnswer), "HTTP/1.1 200 OK");
    EXPECT_NE(browserAnswer.find("Signed in as &lt;_alice&gt;."), std::string::npos) << browserAnswer;
    EXPECT_EQ(browserAnswer.find("too late"), std::string::npos);
}

TEST_F(CloudSignInListenerTest, AReplyNeverFinishedTellsThePageAndIdleConnectionsDoNotShutTheBrowserOut) {
    CloudSignInCallback listener(callback);
    const Endpoint endpoint("127.0.0.1", port);
    std::vector<int> idle;
    std::string browserAnswer;
    std::thread client([&] {
        // More connections than the listener keeps, none of which ever sends a request.
        for (int count = 0; count < 40; ++count) idle.push_back(endpoint.connect());
        browserAnswer = roundTrip(endpoint, comingBack("token-1"));
    });
    try {
        // reply goes out of scope without finish, so the page gets 400 with the did-not-finish
        // text.
        const CloudSignInReply reply = awaitTask(listener.receive(std::chrono::seconds(20)));
        EXPECT_EQ(reply.token(), "token-1");
    } catch (const CloudSignInError& error) {
        ADD_FAILURE() << error.what();
    }
    client.join();
    // Closed only after join so they stay open while the browser's request is handled.
    for (const int socket : idle) close(socket);
    EXPECT_EQ(statusLine(browserAnswer), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(browserAnswer.find("did not finish the sign-in"), std::string::npos) << browserAnswer;
}

TEST_F(CloudSignInListenerTest, LocalhostIsHeldOnBothLoopbackAddresses) {
    QTcpServer probe;
    // Skips where no IPv6 loopback can be bound.
    if (!probe.listen(QHostAddress(QHostAddress::LocalHostIPv6), 0)) GTEST_SKIP() << "no IPv6 loopback here";
    probe.close();
    const QUrl localhost(QStringLiteral("http://localhost:%1/icloud-sign-in").arg(port));
    // Each way a browser may reach "localhost", and an IPv6 socket reaching 127.0.0.1.
    for (const char* host : {"::1", "127.0.0.1", "::ffff:127.0.0.1"}) {
        // A new listener for each host on the same port, since a listener takes one coming back.
        CloudSignInCallback listener(localhost);
        std::string answer;
        std::thread client([&] { answer = roundTrip(Endpoint(host, port), comingBack("token-2")); });
        try {
            CloudSignInReply reply = awaitTask(listener.receive(std::chrono::seconds(10)));
            EXPECT_EQ(reply.token(), "token-2") << host;
            reply.finish(true, "Signed in.");
        } catch (const CloudSignInError& error) {
            ADD_FAILURE() << host << ": " << error.what();
        }
        client.join();
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << host;
    }

    // Another program holding [::1]:<port> would take what a browser sends to localhost there.
    QTcpServer squatter;
    // Holding [::1]:port before the listener is built makes its constructor throw for a localhost
    // callback.
    ASSERT_TRUE(squatter.listen(QHostAddress(QHostAddress::LocalHostIPv6), quint16(port)));
    std::string failure;
    try {
        CloudSignInCallback listener(localhost);
    } catch (const CloudSignInError& error) {
        failure = error.what();
    }
    EXPECT_NE(failure.find("of ::1 is in use"), std::string::npos) << failure;
    // The 127.0.0.1 literal needs only 127.0.0.1.
    EXPECT_NO_THROW(CloudSignInCallback{callback});
}

TEST_F(CloudSignInListenerTest, AnotherUsersConnectionIsRefusedAndTheWaitGoesOn) {
    // Switching to another user's ids with setgid and setuid needs root.
    if (geteuid() != 0) GTEST_SKIP() << "only root can connect as another user (nobody) here";
    const Endpoint endpoint("127.0.0.1", port);
    const std::string forged = comingBack("another-users-session");
    CloudSignInCallback listener(callback);
    // The other user's process: connects as nobody, sends a well-formed coming back with a
    // token of its own, and exits 0 when it was refused with 403. Only system calls after the
    // fork, which this threaded process allows.
    const pid_t intruder = fork();
    ASSERT_GE(intruder, 0);
    if (intruder == 0) {
        // Group first, then user, since after setuid the process could no longer change its group;
        // exit codes 3 to 6 tell which step failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const int socket = ::socket(endpoint.address.ss_family, SOCK_STREAM, 0);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) _exit(4);
        if (write(socket, forged.data(), forged.size()) != ssize_t(forged.size())) _exit(5);
        static char answer[64];
        const ssize_t got = read(socket, answer, sizeof answer);
        constexpr char refused[] = "HTTP/1.1 403 ";
        // Compares only the prefix "HTTP/1.1 403 "; sizeof minus 1 drops the array's terminating
        // NUL.
        _exit(got >= ssize_t(sizeof refused - 1) && std::memcmp(answer, refused, sizeof refused - 1) == 0 ? 0 : 6);
    }
    int intruderStatus = -1;
    std::string browserAnswer;
    std::thread client([&] {
        // Waits for the child first, so its refused attempt is over before the real coming back is
        // sent.
        waitpid(intruder, &intruderStatus, 0);
        browserAnswer = roundTrip(endpoint, comingBack("the-users-session"));
    });
    std::string token;
    try {
        CloudSignInReply reply = awaitTask(listener.receive(std::chrono::seconds(20)));
        token = reply.token();
        reply.finish(true, "Signed in.");
    } catch (const CloudSignInError& error) {
        ADD_FAILURE() << error.what();
    }
    client.join();
    // The token is the user's, so the other user's request was answered without ending the wait.
    EXPECT_EQ(token, "the-users-session");
    ASSERT_TRUE(WIFEXITED(intruderStatus));
    EXPECT_EQ(WEXITSTATUS(intruderStatus), 0);
    EXPECT_EQ(statusLine(browserAnswer), "HTTP/1.1 200 OK");
}

// The kernel's socket tables as /proc/net/tcp and tcp6 show them on a little-endian machine:
// a listener on 127.0.0.1:28433 and ::1:28433, connections to it from port 54321 of each
// address family, and a socket on the same port 54321 connected elsewhere. A row of a
// connection that is closed or closing (TIME_WAIT, FIN_WAIT2: its socket is gone, and the row
// says uid 0, root's, and inode 0), not yet established, or of no socket names nobody.
TEST(CloudSignInSocketOwner, IsReadFromTheKernelsTables) {
    // The hex addresses and ports below are in the byte order this machine writes them, so other
    // byte orders skip.
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the tables below are written as a little-endian machine shows them";
    }
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:6F11 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 40001 1 0 100 0 0 "
        "10 0\n"
        "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 40002 1 0 20 4 30 "
        "10 -1\n"
        "   2: 0100007F:D431 0100007F:6F11 01 00000000:00000000 00:00000000 00000000  1000        0 40003 1 0 20 4 30 "
        "10 -1\n"
        "   3: 0100007F:6F11 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 40004 1 0 20 4 30 "
        "10 -1\n"
        "   4: 0100007F:D432 garbage\n"
        "   5: 0100007F:D434 0100007F:6F11 06 00000000:00000000 03:00000F9E 00000000     0        0 0 3 "
        "0000000000000000\n"
        "   6: 0100007F:D435 0100007F:6F11 05 00000000:00000000 03:00000F9E 00000000     0        0 0 3 "
        "0000000000000000\n"
        "   7: 0100007F:D436 0100007F:6F11 06 00000000:00000000 03:00000F9E 00000000     0        0 0 3 "
        "0000000000000000\n"
        "   8: 0100007F:D436 0100007F:6F11 01 00000000:00000000 00:00000000 00000000  1003        0 40008 1 0 20 4 30 "
        "10 -1\n"
        "   9: 0100007F:D437 0100007F:6F11 02 00000000:00000000 01:00000064 00000000     0        0 40009 1 0 20 4 30 "
        "10 -1\n"
        "  10: 0100007F:D438 0100007F:6F11 01 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 4 30 "
        "10 -1\n";
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:6F11 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 50001 1 0 100 0 0 10 0\n"
        "   1: 00000000000000000000000001000000:D431 00000000000000000000000001000000:6F11 01 00000000:00000000 "
        "00:00000000 00000000  1002        0 50002 1 0 20 4 30 10 -1\n"
        "   2: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:6F11 01 00000000:00000000 "
        "00:00000000 00000000 65534        0 50003 1 0 20 4 30 10 -1\n";
    const QHostAddress v4(QStringLiteral("127.0.0.1"));
    const QHostAddress v6(QStringLiteral("::1"));
    struct Case {
        const char* name;
        // Refers to one of the two tables above, which outlive the case vector.
        const std::string& table;
        QHostAddress address;
        uint16_t port;
        QHostAddress remote;
        std::optional<uint32_t> owner;
    };
    // Each expected owner is the uid column of the one matching row; the nullopt cases have no
    // established row with a socket for that pair of ends.
    const std::vector<Case> cases = {
        {"IPv4: the peer's end, not the listener's, nor a socket of the port connected elsewhere", tcp, v4, 54321, v4,
         1000},
        {"IPv6", tcp6, v6, 54321, v6, 1002},
        {"an IPv4 peer through an IPv6 socket", tcp6, v4, 54323, v4, 65534},
        {"the same port of the other family", tcp6, v4, 54321, v4, std::nullopt},
        {"a port no row has", tcp, v4, 54322, v4, std::nullopt},
        {"a closed connection (TIME_WAIT)", tcp, v4, 54324, v4, std::nullopt},
        {"a connection closed by its program (FIN_WAIT2)", tcp, v4, 54325, v4, std::nullopt},
        {"an established connection, not the closed one before it of the same ports", tcp, v4, 54326, v4, 1003},
        {"a connection not yet established (SYN_SENT)", tcp, v4, 54327, v4, std::nullopt},
        {"an established row of no socket (inode 0)", tcp, v4, 54328, v4, std::nullopt},
    };
    for (const Case& c : cases) {
        // Asks for the uid of the socket whose local end is address:port and whose remote end is
        // remote:28433, the listener's port.
        EXPECT_EQ(tcpSocketOwner(c.table, c.address, c.port, c.remote, 28433), c.owner) << c.name;
    }
    // An empty table has no rows and so no owner.
    EXPECT_EQ(tcpSocketOwner("", v4, 54321, v4, 28433), std::nullopt);
}

}  // namespace
