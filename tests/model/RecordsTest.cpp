#include <gtest/gtest.h>

#include "model/DailyUsageSummary.h"
#include "model/DashboardPreferences.h"
#include "model/ProviderCredential.h"
#include "model/UsageAccount.h"
#include "model/UsageLimit.h"

namespace tallio {
namespace {

TEST(RecordsTest, Smoke) {
    EXPECT_EQ(encodeJson(DashboardPreferences{}).size() > 0, true);
    EXPECT_EQ((DailyUsageSummary{UsageProviderKind::anthropic, Date::fromUnixSeconds(-1.25)}).id(), "anthropic--1");
}

}  // namespace
}  // namespace tallio
