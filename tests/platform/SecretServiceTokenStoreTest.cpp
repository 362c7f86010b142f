// The web-auth token in a real Secret Service: tests/app/with-secret-service starts a private
// session bus around this executable with gnome-keyring, with no Secret Service at all, or
// (for one case) with a Secret Service that owns its name and never answers.

#include "platform/CloudSyncEngine.h"

#include <QTimer>

#include "CloudTestServer.h"
#include "support/SecretServiceFixture.h"
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tallio {
namespace {

using test::awaitTask;
using test::serviceMode;
using test::thrownCloudCode;
using Kind = CloudWebAuthTokenRead::Kind;

constexpr const char* container = "iCloud.com.fernwick.Tallio";

TEST(SecretServiceWebAuthTokenStore, KeepsReplacesAndRemovesOneTokenPerContainer) {
    if (serviceMode() != "keyring") GTEST_SKIP() << "run through tests/app/with-secret-service keyring";
    SecretServiceWebAuthTokenStore store(container);
    SecretServiceWebAuthTokenStore other("iCloud.com.example.Other");
    EXPECT_EQ(store.read({}), CloudWebAuthTokenRead::missing());
    EXPECT_EQ(store.write("first-token", {}), std::nullopt);
    EXPECT_EQ(other.write("other-token", {}), std::nullopt);
    EXPECT_EQ(SecretServiceWebAuthTokenStore(container).read({}), CloudWebAuthTokenRead::found("first-token"));
    EXPECT_EQ(store.write("rotated-token", {}), std::nullopt);
    EXPECT_EQ(store.read({}), CloudWebAuthTokenRead::found("rotated-token"));
    EXPECT_EQ(store.erase({}), std::nullopt);
    EXPECT_EQ(store.read({}), CloudWebAuthTokenRead::missing());
    EXPECT_EQ(store.erase({}), std::nullopt);  // nothing to remove is no failure
    EXPECT_EQ(other.read({}), CloudWebAuthTokenRead::found("other-token"));
    EXPECT_EQ(other.erase({}), std::nullopt);
}

// A locked keyring says nothing about a sign-in: a read is a failure, not "no token", and is
// made without unlocking; a sign-out that cannot remove the item says so, and the item stays.
// So it is however the keyring came to be locked, also when the daemon, started again with
// the keyring locked, finds none of the keyring's items at all.
TEST(SecretServiceWebAuthTokenStore, ALockedKeyringIsAFailureAndKeepsItsItem) {
    if (serviceMode() != "keyring") GTEST_SKIP() << "run through tests/app/with-secret-service keyring";
    struct Case {
        const char* name;
        std::function<void()> lock;
    };
    const std::vector<Case> cases = {
        {"locked while the daemon runs", test::lockDefaultCollection},
        {"the daemon started again by a login that did not unlock it", test::restartKeyringLocked},
        {"the daemon started again by the bus after a crash", test::crashKeyring},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::unlockDefaultCollection();
        SecretServiceWebAuthTokenStore store(container);
        ASSERT_EQ(store.write("kept-token", {}), std::nullopt);
        c.lock();

        const CloudWebAuthTokenRead read = store.read({});
        EXPECT_EQ(read.kind, Kind::failed);
        EXPECT_NE(read.problem.find("locked"), std::string::npos) << read.problem;
        EXPECT_TRUE(test::defaultCollectionLocked()) << "a read unlocked the keyring";
        const std::string erased = store.erase({}).value_or("removed");
        EXPECT_NE(erased.find("locked"), std::string::npos) << erased;

        // The account check finds the keyring unavailable (code 36), which is no sign-out; the
        // sign-out command fails with the reason.
        test::CloudTestServer server;
        auto account = std::make_shared<CloudContainer>(std::make_shared<SecretServiceWebAuthTokenStore>(container),
                                                        server.configuration());
        EXPECT_EQ(thrownCloudCode([&] { awaitTask(account->accountStatus()); }),
                  CloudErrorCode::accountTemporarilyUnavailable);
        const std::string problem = awaitTask(account->signOut()).value_or("signed out");
        EXPECT_NE(problem.find("locked"), std::string::npos) << problem;
        EXPECT_TRUE(server.operations().empty());

        test::unlockDefaultCollection();
        EXPECT_EQ(store.read({}), CloudWebAuthTokenRead::found("kept-token"));
        EXPECT_EQ(store.erase({}), std::nullopt);
    }
}

// Another keyring that stays locked while the login keyring, the default one where the token
// is kept, is open: it says nothing about the token. No token is "no token", and a sign-out is
// one; only the default keyring locked makes the token's keyring locked.
TEST(SecretServiceWebAuthTokenStore, OnlyTheDefaultKeyringCanMakeTheTokenLocked) {
    if (serviceMode() != "keyring") GTEST_SKIP() << "run through tests/app/with-secret-service keyring";
    const std::string other = test::addLockedKeyring("Another keyring");
    ASSERT_FALSE(other.empty());
    ASSERT_TRUE(test::collectionLocked(other));
    ASSERT_FALSE(test::defaultCollectionLocked());
    SecretServiceWebAuthTokenStore store(container);
    test::CloudTestServer server;
    auto account = std::make_shared<CloudContainer>(std::make_shared<SecretServiceWebAuthTokenStore>(container),
                                                    server.configuration());

    EXPECT_EQ(store.read({}), CloudWebAuthTokenRead::missing());
    EXPECT_EQ(awaitTask(account->accountStatus()), CloudAccountStatus::noAccount);
    EXPECT_EQ(store.write("kept-token", {}), std::nullopt);
    EXPECT_EQ(store.read({}), CloudWebAuthTokenRead::found("kept-token"));
    EXPECT_EQ(awaitTask(account->signOut()), std::nullopt);
    EXPECT_EQ(store.read({}), CloudWebAuthTokenRead::missing());
    EXPECT_EQ(store.erase({}), std::nullopt);
    EXPECT_TRUE(server.operations().empty());

    // The default keyring locked as well: a search that finds nothing is the locked failure.
    test::restartKeyringLocked();
    const CloudWebAuthTokenRead read = store.read({});
    EXPECT_EQ(read.kind, Kind::failed);
    EXPECT_NE(read.problem.find("locked"), std::string::npos) << read.problem;
    test::unlockDefaultCollection();
    EXPECT_TRUE(test::collectionLocked(other));
    EXPECT_EQ(store.read({}), CloudWebAuthTokenRead::missing());
}

// No Secret Service on the bus, or no bus: nothing can be read, kept or removed, and each
// says so; none of it reads as "no token".
TEST(SecretServiceWebAuthTokenStore, WithoutASecretServiceEveryOperationFails) {
    const std::string mode = serviceMode();
    if (mode != "no-bus" && mode != "bare-bus") {
        GTEST_SKIP() << "run through tests/app/with-secret-service no-bus or bare-bus";
    }
    SecretServiceWebAuthTokenStore store(container);
    EXPECT_EQ(store.read({}).kind, Kind::failed);
    EXPECT_TRUE(store.write("token", {}));
    EXPECT_TRUE(store.erase({}));

    test::CloudTestServer server;
    auto account = std::make_shared<CloudContainer>(std::make_shared<SecretServiceWebAuthTokenStore>(container),
                                                    server.configuration());
    EXPECT_TRUE(awaitTask(account->signOut()));
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(account->accountStatus()); }),
              CloudErrorCode::accountTemporarilyUnavailable);
    EXPECT_TRUE(server.operations().empty());
}

// A keyring daemon that never answers holds every bus call for the bus's 25 s time-out. The
// account check gives up on it at the keyring bound, as a keyring temporarily unavailable,
// and the event loop runs all the while.
TEST(SecretServiceWebAuthTokenStore, ASecretServiceThatNeverAnswersNeverHoldsTheEventLoop) {
    if (serviceMode() != "bare-bus") GTEST_SKIP() << "run through tests/app/with-secret-service bare-bus";
    test::SilentSecretService silent;
    ASSERT_TRUE(silent.owned());
    test::CloudTestServer server;
    CloudWebConfiguration configuration = server.configuration();
    configuration.keyringTimeout = std::chrono::seconds(1);
    auto account =
        std::make_shared<CloudContainer>(std::make_shared<SecretServiceWebAuthTokenStore>(container), configuration);

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(std::chrono::milliseconds(20));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(thrownCloudCode([&] { awaitTask(account->accountStatus()); }),
              CloudErrorCode::accountTemporarilyUnavailable);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GT(silent.callsDropped(), 0) << "the read never reached the silent service";
    EXPECT_GT(ticks, 10) << "the event loop stood still during the read";
    EXPECT_LT(waited, std::chrono::seconds(20)) << "the read waited for the bus's own time-out";
    EXPECT_TRUE(server.operations().empty());
}

}  // namespace
}  // namespace tallio
