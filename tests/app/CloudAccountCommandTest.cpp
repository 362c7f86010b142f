// The executable's command line and the --sign-in-icloud and --sign-out-icloud commands
// against the loopback cloud server; the real executable without a display.

#include "app/CompanionCloudAccount.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSyncPersistence.h"
#include "sync/CloudSyncService.h"

#include <QProcess>
#include <QProcessEnvironment>

#include "CloudTestServer.h"
#include "support/SecretServiceFixture.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

namespace tallio {
namespace {

namespace fs = std::filesystem;
using test::awaitTask;
using test::CloudTestServer;

TEST(CompanionCommandLine, IsReadFromTheArguments) {
    using Action = CompanionCommandLine::Action;
    struct Case {
        std::vector<const char*> arguments;
        Action action;
        CloudAccountCommand command = CloudAccountCommand::signIn;
        const char* problem = "";
    };
    const std::vector<Case> cases = {
        {{"tallio-companion"}, Action::startApplication},
        {{"tallio-companion", "--sign-in-icloud"}, Action::cloudAccount, CloudAccountCommand::signIn},
        {{"tallio-companion", "--sign-out-icloud"}, Action::cloudAccount, CloudAccountCommand::signOut},
        {{"tallio-companion", "-platform", "xcb", "--sign-out-icloud"},
         Action::cloudAccount,
         CloudAccountCommand::signOut},
        {{"tallio-companion", "--sign-out-icloud", "--sign-out-icloud"},
         Action::cloudAccount,
         CloudAccountCommand::signOut},
        // Qt's own options, with one dash or two, and their values, which may look like anything.
        {{"tallio-companion", "--platform", "offscreen", "-style=fusion", "-reverse", "-display", "--help"},
         Action::startApplication},
        {{"tallio-companion", "--help"}, Action::help},
        {{"tallio-companion", "-h", "--sign-in-icloud"}, Action::help},
        {{"tallio-companion", "--sign-in-icloud=now"}, Action::misuse, {}, "unknown option \"--sign-in-icloud=now\"."},
        {{"tallio-companion", "--frob", "--help"}, Action::misuse, {}, "unknown option \"--frob\"."},
        {{"tallio-companion", "-"}, Action::misuse, {}, "unexpected argument \"-\"."},
        {{"tallio-companion", "sign-in"}, Action::misuse, {}, "unexpected argument \"sign-in\"."},
        {{"tallio-companion", "--sign-in-icloud", "--sign-out-icloud"},
         Action::misuse,
         {},
         "--sign-in-icloud and --sign-out-icloud cannot be given together."},
        {{"tallio-companion", "-platform"}, Action::misuse, {}, "the option -platform needs a value."},
    };
    for (const Case& c : cases) {
        const CompanionCommandLine read = companionCommandLine(int(c.arguments.size()), c.arguments.data());
        std::string arguments;
        for (const char* argument : c.arguments) arguments += std::string(" ") + argument;
        EXPECT_EQ(read.action, c.action) << arguments;
        if (c.action == Action::cloudAccount) {
            EXPECT_EQ(read.command, c.command) << arguments;
        }
        EXPECT_EQ(read.problem, c.problem) << arguments;
    }
}

// The desktop's browser, with openers written by the test: each notes the address it was given
// and ends as told.
TEST(DesktopBrowser, OpensThePageOrHandsItBack) {
    const test::TempDir folder;
    const auto opener = [&folder](const std::string& name, int exitStatus) {
        const fs::path path = folder / name;
        test::writeFile(path, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.page\"\nexit " + std::to_string(exitStatus) + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    const QUrl page(QStringLiteral("https://sign-in.example/page?a=1&b=%2B"));
    struct Case {
        const char* name;
        std::string opener;
        std::optional<std::string> display;
        bool opened;    // the opener got the page
        bool unopened;  // the page came back
    };
    const std::vector<Case> cases = {
        {"an opener that opens it", opener("opens", 0), ":0", true, false},
        {"an opener that fails", opener("fails", 4), ":0", true, true},
        {"no opener", (folder / "missing").string(), ":0", false, true},
        {"no desktop session", opener("unused", 0), std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        const test::ScopedEnv display("DISPLAY", c.display);
        const test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
        std::vector<QUrl> handedBack;
        {
            DesktopBrowser browser(c.opener);
            browser.open(page, [&handedBack](const QUrl& unopened) { handedBack.push_back(unopened); });
            EXPECT_TRUE(test::waitUntil([&] { return !browser.opening(); })) << c.name;
        }
        EXPECT_EQ(handedBack, c.unopened ? std::vector<QUrl>{page} : std::vector<QUrl>{}) << c.name;
        const fs::path noted = c.opener + ".page";
        EXPECT_EQ(fs::exists(noted), c.opened) << c.name;
        if (c.opened) {
            EXPECT_EQ(test::readFile(noted), page.toString(QUrl::FullyEncoded).toStdString()) << c.name;
        }
    }
}

// The real executable with a display that is gone (as in a terminal whose desktop session
// ended), in a private Secret Service (tests/app/with-secret-service keyring): what it prints
// and its exit status; it never starts the application, which would take the instance lock.
TEST(CompanionExecutable, AnswersItsCommandsWithoutADisplayAndWithoutStartingTheApplication) {
    const char* mode = std::getenv("TALLIO_TEST_SECRET_SERVICE");
    if (mode == nullptr || std::string(mode) != "keyring") {
        GTEST_SKIP() << "run through tests/app/with-secret-service keyring";
    }
    const std::string display = "471";
    if (fs::exists("/tmp/.X11-unix/X" + display)) GTEST_SKIP() << "display :" << display << " exists here";
    const test::TempDir runtime;
    chmod(runtime.path().c_str(), 0700);
    struct Case {
        QStringList arguments;
        int exitStatus;
        const char* says;       // a part of its standard output
        const char* complains;  // a part of its standard error
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "  --sign-in-icloud ", ""},
        {{"-platform", "xcb", "-h"}, 0, "Usage: tallio-companion", ""},
        {{"--frob"}, 2, "", "tallio-companion: unknown option \"--frob\".\n\nUsage: tallio-companion"},
        {{"--sign-in-icloud", "--sign-out-icloud"}, 2, "", "cannot be given together"},
        {{"--sign-out-icloud"}, 0, "Signed out of iCloud", ""},
        // Without the container's API token the sign-in ends before any page is opened.
        {{"--sign-in-icloud"}, 1, "", "cloudKit.apiToken"},
    };
    for (const Case& c : cases) {
        const QString arguments = c.arguments.join(' ');
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(":" + display));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.path().string()));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(TALLIO_APP), c.arguments);
        if (!process.waitForFinished(30'000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << arguments.toStdString() << ": still running after 30 s";
            continue;
        }
        const std::string out = process.readAllStandardOutput().toStdString();
        const std::string err = process.readAllStandardError().toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << arguments.toStdString() << "\n" << err;
        EXPECT_EQ(process.exitCode(), c.exitStatus) << arguments.toStdString() << "\n" << out << err;
        EXPECT_NE(out.find(c.says), std::string::npos) << arguments.toStdString() << "\n" << out;
        EXPECT_NE(err.find(c.complains), std::string::npos) << arguments.toStdString() << "\n" << err;
        EXPECT_FALSE(fs::exists(runtime / "TallioCompanion.lock")) << arguments.toStdString();
    }
}

// A settings file set aside as the command reads it is said before the command's answer:
// here the API token stood on the line that could not be read, and the answer that no token
// is set would otherwise leave the user wondering.
TEST(CompanionExecutable, SaysASettingsFileSetAsideBeforeItsAnswer) {
    const char* mode = std::getenv("TALLIO_TEST_SECRET_SERVICE");
    if (mode == nullptr || std::string(mode) != "keyring") {
        GTEST_SKIP() << "run through tests/app/with-secret-service keyring";
    }
    const test::TempDir config;
    const fs::path settings = config / "TallioCompanion/settings.ini";
    test::writeFile(settings, "[General]\ncloudKit.apiToken abc\n");
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(config.path().string()));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TALLIO_APP), {QStringLiteral("--sign-in-icloud")});
    ASSERT_TRUE(process.waitForFinished(30'000));
    const std::string err = process.readAllStandardError().toStdString();
    EXPECT_EQ(process.exitCode(), 1) << err;
    // The line, then the answer.
    const size_t end = err.find('\n');
    ASSERT_NE(end, std::string::npos) << err;
    const std::string line = err.substr(0, end);
    EXPECT_TRUE(line.starts_with("The settings file " + settings.string() +
                                 " could not be read at line 2 (\"cloudKit.apiToken abc\")"))
        << line;
    EXPECT_NE(line.find(settings.string() + ".damaged"), std::string::npos) << line;
    EXPECT_TRUE(err.substr(end + 1).starts_with("Not signed in: ")) << err;
    EXPECT_EQ(test::readFile(settings.string() + ".damaged"), "[General]\ncloudKit.apiToken abc\n");
}

// The real sign-out when the keyring daemon was started again with the keyring locked, which
// then finds none of the keyring's items: it fails with the reason, and the sign-in stays. A
// keyring other than the default one, locked while the default one is open, hinders nothing.
TEST(CompanionExecutable, SignsOutOnlyOnceTheKeyringRemovedTheSignIn) {
    if (test::serviceMode() != "keyring") GTEST_SKIP() << "run through tests/app/with-secret-service keyring";
    struct Case {
        const char* name;
        std::function<std::string()> lock;  // gives a keyring the case made, to be removed
        int exitStatus;
        const char* says;  // a part of its standard output, or of its standard error on failure
        bool signInStays;
    };
    const std::vector<Case> cases = {
        {"the keyring locked",
         [] {
             test::restartKeyringLocked();
             return std::string();
         },
         1, "Not signed out of iCloud: the keyring could not remove the sign-in. The keyring is locked", true},
        {"another keyring locked", [] { return test::addLockedKeyring("Another keyring"); }, 0, "Signed out of iCloud",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::unlockDefaultCollection();
        SecretServiceWebAuthTokenStore store{std::string(CloudSyncService::containerIdentifier)};
        ASSERT_EQ(store.write("kept-token", {}), std::nullopt);
        const std::string made = c.lock();

        QProcess process;
        process.start(QStringLiteral(TALLIO_APP), {QStringLiteral("--sign-out-icloud")});
        ASSERT_TRUE(process.waitForFinished(30'000)) << "still running after 30 s";
        const std::string out = process.readAllStandardOutput().toStdString();
        const std::string err = process.readAllStandardError().toStdString();
        EXPECT_EQ(process.exitCode(), c.exitStatus) << out << err;
        EXPECT_EQ(out.find("Signed out"), c.signInStays ? std::string::npos : 0) << out;
        EXPECT_NE((c.exitStatus == 0 ? out : err).find(c.says), std::string::npos) << out << err;

        test::unlockDefaultCollection();
        if (!made.empty()) test::removeKeyring(made);
        EXPECT_EQ(store.read({}),
                  c.signInStays ? CloudWebAuthTokenRead::found("kept-token") : CloudWebAuthTokenRead::missing());
        EXPECT_EQ(store.erase({}), std::nullopt);
    }
}

class CloudAccountCommandTest : public ::testing::Test {
public:
    CloudTestServer server;
    std::shared_ptr<InMemoryWebAuthTokenStore> tokens = std::make_shared<InMemoryWebAuthTokenStore>();
    test::TestBrowser browser;
    std::vector<std::string> said;
    std::vector<std::string> complaints;
    // The account of the sync state, as the process reads it from the settings file.
    std::optional<std::string> syncedAccount;
    CloudTestServer::SignInPage page;
    // The HTTP status of the page the browser was last left on: the callback's answer.
    int pageStatus = -1;

    int run(CloudAccountCommand command, std::string apiToken = CloudTestServer::apiToken) {
        CloudWebConfiguration configuration = server.configuration();
        configuration.apiToken = std::move(apiToken);
        configuration.signInCallback =
            QUrl(QStringLiteral("http://127.0.0.1:%1/icloud-sign-in").arg(test::freeLoopbackPort()));
        page.callback = configuration.signInCallback;
        server.setSignInPage(page);
        CloudAccountCommandEnvironment environment;
        environment.container = std::make_shared<CloudContainer>(tokens, configuration);
        environment.syncedAccount = syncedAccount;
        environment.openBrowser = [this](const QUrl& page) { browser.open(page); };
        environment.say = [this](const std::string& line) { said.push_back(line); };
        environment.complain = [this](const std::string& line) { complaints.push_back(line); };
        environment.signInLimit = std::chrono::seconds(10);
        const int status = awaitTask(runCloudAccountCommand(command, std::move(environment)));
        pageStatus = browser.finish();
        return status;
    }
};

TEST_F(CloudAccountCommandTest, SignsInAndOutWithoutPrintingTheToken) {
    EXPECT_EQ(run(CloudAccountCommand::signIn), 0);
    const std::optional<std::string> token = tokens->load();
    ASSERT_TRUE(token);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(),
              "Signed in to iCloud as alice@example.com (_alice). Tallio Companion syncs with this account from its "
              "next refresh.");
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

// Whoever sends the browser back to the callback, the token must act for a user before it
// replaces anything; the one kept is the one the check's answer hands out, so the token left in
// the browser's history is retired.
TEST_F(CloudAccountCommandTest, ASignInIsCheckedWithTheServerBeforeItReplacesTheKeptOne) {
    server.setRotatesTokens(true);
    EXPECT_EQ(run(CloudAccountCommand::signIn), 0);
    EXPECT_EQ(pageStatus, 200);
    const std::vector<std::string> presented = server.presentedTokens();
    ASSERT_EQ(presented.size(), 2u);  // the sign-in page, then the check with the token that came back
    EXPECT_EQ(presented[0], "");
    const std::string brought = presented[1];
    ASSERT_TRUE(tokens->load());
    EXPECT_NE(*tokens->load(), brought);
    // The kept token acts for the user; the one in the browser's history no longer does.
    auto check = [this](const std::string& token) {
        CloudWebService service(server.configuration(), std::make_shared<InMemoryWebAuthTokenStore>(token));
        return test::thrownCloudCode([&] { awaitTask(service.post("public", "users/caller", Json())); });
    };
    EXPECT_EQ(check(*tokens->load()), 0);
    EXPECT_EQ(check(brought), CloudErrorCode::notAuthenticated);

    // A token the server does not take changes nothing.
    page.forgedToken = "Forged+Token/1==";
    said.clear();
    const std::optional<std::string> kept = tokens->load();
    EXPECT_EQ(run(CloudAccountCommand::signIn), 1);
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_EQ(complaints[0],
              "Not signed in: iCloud did not accept the web-auth token that came back. Nothing was "
              "changed.");
    EXPECT_EQ(tokens->load(), kept);
    // Neither the terminal nor the browser's page says "signed in".
    EXPECT_EQ(pageStatus, 400);
    for (const auto& line : said) EXPECT_EQ(line.find("Signed in"), std::string::npos) << line;
}

TEST_F(CloudAccountCommandTest, ASignInToAnotherAccountThanTheSyncStatesIsWarnedAbout) {
    struct Case {
        std::optional<std::string> synced;
        bool warned;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{"_alice", false}, Case{"_bob", true}}) {
        syncedAccount = c.synced;
        complaints.clear();
        EXPECT_EQ(run(CloudAccountCommand::signIn), 0) << c.synced.value_or("none");
        EXPECT_EQ(said.back().find("Signed in to iCloud as alice@example.com (_alice)."), 0u) << said.back();
        ASSERT_EQ(complaints.size(), c.warned ? 1u : 0u) << c.synced.value_or("none");
        if (c.warned) {
            EXPECT_EQ(complaints[0].find("Warning: Tallio Companion synced with another iCloud account until now "
                                         "(_bob)."),
                      0u)
                << complaints[0];
        }
    }
}

TEST_F(CloudAccountCommandTest, TheSyncStatesAccountIsReadFromTheSettings) {
    InMemoryUserDefaults defaults;
    EXPECT_EQ(syncedCloudAccount(defaults), std::nullopt);
    CloudSyncPersistence persistence(defaults);
    CloudSyncEngineStateSerialization state;
    state.userRecordName = "_bob";
    persistence.saveEngineState(state);
    EXPECT_EQ(syncedCloudAccount(defaults), "_bob");
    defaults.setData(CloudSyncPersistence::engineStateKey, "not an engine state");
    EXPECT_EQ(syncedCloudAccount(defaults), std::nullopt);
}

// A command says it succeeded only when the keyring confirmed it; otherwise it fails with the
// keyring's reason and changes nothing.
TEST_F(CloudAccountCommandTest, AKeyringThatFailsFailsTheCommand) {
    const std::string problem = "The Secret Service failed: no Secret Service on the session bus.";
    tokens->save("earlier-sign-in");
    tokens->fail(problem);
    EXPECT_EQ(run(CloudAccountCommand::signOut), 1);
    EXPECT_TRUE(said.empty());
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_EQ(complaints[0], "Not signed out of iCloud: the keyring could not remove the sign-in. " + problem);

    complaints.clear();
    EXPECT_EQ(run(CloudAccountCommand::signIn), 1);
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_EQ(complaints[0],
              "Not signed in: The keyring did not keep the sign-in: " + problem + " Nothing was changed.");
    EXPECT_EQ(pageStatus, 400);
    for (const auto& line : said) EXPECT_EQ(line.find("Signed in"), std::string::npos) << line;

    tokens->fail(std::nullopt);
    EXPECT_EQ(tokens->load(), "earlier-sign-in");
}

}  // namespace
}  // namespace tallio
