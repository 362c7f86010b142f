#include "platform/CloudSyncEngine.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "CloudTestServer.h"
#include <gtest/gtest.h>

using namespace tallio;
using namespace tallio::test;

namespace {

// The protocol's sign-in against the loopback server: its "authentication required" answers
// name its own sign-in page, which signs a user in and sends the browser on to the callback.
class CloudSignInTest : public ::testing::Test {
public:
    CloudTestServer server;
    std::shared_ptr<InMemoryWebAuthTokenStore> tokens = std::make_shared<InMemoryWebAuthTokenStore>();
    TestBrowser browser;
    QUrl callback = QUrl(QStringLiteral("http://127.0.0.1:%1/icloud-sign-in").arg(freeLoopbackPort()));
    std::vector<QUrl> opened;

    std::shared_ptr<CloudContainer> container(std::string apiToken = CloudTestServer::apiToken) {
        CloudWebConfiguration configuration = server.configuration();
        configuration.apiToken = std::move(apiToken);
        configuration.signInCallback = callback;
        return std::make_shared<CloudContainer>(tokens, configuration);
    }
    // Signs in, the browser opening the page it is given; the failure's text, "" on success.
    std::string signIn(CloudContainer& account, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       bool browse = true) {
        try {
            awaitTask(account.signIn(
                [this, browse](const QUrl& page) {
                    opened.push_back(page);
                    if (browse) browser.open(page);
                },
                limit));
            return {};
        } catch (const CloudSignInError& error) {
            return error.what();
        }
    }
    std::optional<std::string> user(CloudContainer& account) {
        return awaitTask(account.privateCloudDatabase().callerUserRecordName(nullptr));
    }
};

TEST_F(CloudSignInTest, TheCallbackBringsTheTokenAndASecondSignInReplacesTheFirst) {
    auto account = container();
    EXPECT_EQ(awaitTask(account->accountStatus()), CloudAccountStatus::noAccount);
    server.setSignInPage({"_alice", callback});
    // A browser may open a connection ahead that it never sends on; the request is what counts.
    QTcpSocket idle;
    std::string failure;
    try {
        awaitTask(account->signIn(
            [&](const QUrl& page) {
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
    EXPECT_EQ(browser.finish(), 200);
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl(server.origin().toString() + "/sign-in")});
    const std::optional<std::string> first = tokens->load();
    ASSERT_TRUE(first);
    EXPECT_EQ(user(*account), "_alice");

    server.setSignInPage({"_bob", callback});
    EXPECT_EQ(signIn(*account), "");
    EXPECT_NE(tokens->load(), first);
    EXPECT_EQ(user(*account), "_bob");

    // The callback took its one request and listens no more: a second one changes nothing.
    const std::optional<std::string> kept = tokens->load();
    QUrl forged = callback;
    forged.setQuery(QStringLiteral("ckWebAuthToken=forged"));
    browser.open(forged);
    EXPECT_EQ(browser.finish(), -1);
    EXPECT_EQ(tokens->load(), kept);
}

TEST_F(CloudSignInTest, ASignInThatBringsNoTokenChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(CloudSignInTest&)> arrange;
        const char* says;  // a part of the text the user reads
        std::string apiToken = CloudTestServer::apiToken;
        bool browse = true;
    };
    const char* noToken = "came back without a web-auth token";
    QTcpServer occupied;
    const std::vector<Case> cases = {
        {"the page sends the browser back without a token",
         [](CloudSignInTest& t) {
             t.server.setSignInPage({"_alice", t.callback, false});
         },
         noToken},
        {"the page sends the browser to another path",
         [](CloudSignInTest& t) {
             QUrl elsewhere = t.callback;
             elsewhere.setPath(QStringLiteral("/elsewhere"));
             t.server.setSignInPage({"_alice", elsewhere});
         },
         noToken},
        {"nobody comes back", [](CloudSignInTest&) {}, "No sign-in came back", CloudTestServer::apiToken, false},
        {"the server names a page that is not of the web",
         [](CloudSignInTest& t) { t.server.setSignInPageAddress("file:///etc/passwd"); }, "no sign-in page"},
        {"no API token", [](CloudSignInTest&) {}, "cloudKit.apiToken", ""},
        {"a callback off the loopback interface",
         [](CloudSignInTest& t) { t.callback = QUrl(QStringLiteral("http://192.0.2.1:8080/icloud-sign-in")); },
         "not an http address of 127.0.0.1"},
        {"the callback's port is taken",
         [&occupied](CloudSignInTest& t) {
             ASSERT_TRUE(occupied.listen(QHostAddress(QHostAddress::LocalHost), quint16(t.callback.port())));
         },
         "is in use"},
    };
    tokens->save("earlier-sign-in");
    for (const Case& c : cases) {
        const QUrl callbackBefore = callback;
        c.arrange(*this);
        auto account = container(c.apiToken);
        opened.clear();
        EXPECT_NE(signIn(*account, std::chrono::milliseconds(500), c.browse).find(c.says), std::string::npos) << c.name;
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
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(account->accountStatus()); }), CloudErrorCode::notAuthenticated);
    EXPECT_FALSE(tokens->load());
    EXPECT_EQ(awaitTask(account->accountStatus()), CloudAccountStatus::noAccount);

    ASSERT_EQ(signIn(*account), "");
    EXPECT_EQ(awaitTask(account->accountStatus()), CloudAccountStatus::available);
    account->signOut();
    EXPECT_FALSE(tokens->load());
    EXPECT_EQ(awaitTask(account->accountStatus()), CloudAccountStatus::noAccount);
}

}  // namespace
