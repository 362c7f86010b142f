// The --sign-in-icloud and --sign-out-icloud commands against the loopback cloud server.

#include "app/CompanionCloudAccount.h"

#include "CloudTestServer.h"
#include <gtest/gtest.h>

#include <vector>

namespace tallio {
namespace {

using test::awaitTask;
using test::CloudTestServer;

TEST(CloudAccountCommand, IsReadFromTheArguments) {
    struct Case {
        std::vector<const char*> arguments;
        std::optional<CloudAccountCommand> command;
    };
    const std::vector<Case> cases = {
        {{"tallio-companion"}, std::nullopt},
        {{"tallio-companion", "--sign-in-icloud"}, CloudAccountCommand::signIn},
        {{"tallio-companion", "--sign-out-icloud"}, CloudAccountCommand::signOut},
        {{"tallio-companion", "-platform", "xcb", "--sign-out-icloud"}, CloudAccountCommand::signOut},
        {{"tallio-companion", "--sign-in-icloud=now"}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cloudAccountCommand(int(c.arguments.size()), c.arguments.data()), c.command) << c.arguments.back();
    }
}

class CloudAccountCommandTest : public ::testing::Test {
public:
    CloudTestServer server;
    std::shared_ptr<InMemoryWebAuthTokenStore> tokens = std::make_shared<InMemoryWebAuthTokenStore>();
    test::TestBrowser browser;
    std::vector<std::string> said;
    std::vector<std::string> complaints;

    int run(CloudAccountCommand command, std::string apiToken = CloudTestServer::apiToken) {
        CloudWebConfiguration configuration = server.configuration();
        configuration.apiToken = std::move(apiToken);
        configuration.signInCallback =
            QUrl(QStringLiteral("http://127.0.0.1:%1/icloud-sign-in").arg(test::freeLoopbackPort()));
        server.setSignInPage({"_alice", configuration.signInCallback});
        CloudAccountCommandEnvironment environment;
        environment.container = std::make_shared<CloudContainer>(tokens, configuration);
        environment.openBrowser = [this](const QUrl& page) { browser.open(page); };
        environment.say = [this](const std::string& line) { said.push_back(line); };
        environment.complain = [this](const std::string& line) { complaints.push_back(line); };
        environment.signInLimit = std::chrono::seconds(10);
        const int status = awaitTask(runCloudAccountCommand(command, std::move(environment)));
        browser.finish();
        return status;
    }
};

TEST_F(CloudAccountCommandTest, SignsInAndOutWithoutPrintingTheToken) {
    EXPECT_EQ(run(CloudAccountCommand::signIn), 0);
    const std::optional<std::string> token = tokens->load();
    ASSERT_TRUE(token);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "Signed in to iCloud. Tallio Companion syncs with this account from its next refresh.");
    EXPECT_TRUE(complaints.empty());
    for (const auto& line : said) EXPECT_EQ(line.find(*token), std::string::npos) << line;

    EXPECT_EQ(run(CloudAccountCommand::signOut), 0);
    EXPECT_FALSE(tokens->load());
    EXPECT_EQ(said.back(), "Signed out of iCloud on this computer; Tallio Companion no longer syncs with the phone.");
}

TEST_F(CloudAccountCommandTest, WithoutAnAPITokenSaysWhatIsMissingAndChangesNothing) {
    tokens->save("earlier-sign-in");
    EXPECT_EQ(run(CloudAccountCommand::signIn, ""), 1);
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_NE(complaints[0].find("cloudKit.apiToken"), std::string::npos) << complaints[0];
    EXPECT_EQ(tokens->load(), "earlier-sign-in");
    EXPECT_TRUE(server.operations().empty());
}

}  // namespace
}  // namespace tallio
