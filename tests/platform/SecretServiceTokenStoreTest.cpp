#include "platform/CloudWebService.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tallio {
namespace {

// Runs inside tests/platform/with-secret-service.sh, which starts a keyring of its own.
TEST(SecretServiceWebAuthTokenStore, KeepsReplacesAndRemovesOneTokenPerContainer) {
    if (std::getenv("TALLIO_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "needs the private Secret Service";
    SecretServiceWebAuthTokenStore store("iCloud.com.fernwick.Tallio");
    SecretServiceWebAuthTokenStore other("iCloud.com.example.Other");
    EXPECT_EQ(store.load(), std::nullopt);
    store.save("first-token");
    other.save("other-token");
    EXPECT_EQ(SecretServiceWebAuthTokenStore("iCloud.com.fernwick.Tallio").load(), "first-token");
    store.save("rotated-token");
    EXPECT_EQ(store.load(), "rotated-token");
    store.remove();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(other.load(), "other-token");
}

}  // namespace
}  // namespace tallio
