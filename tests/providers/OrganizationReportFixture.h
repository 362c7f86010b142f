#pragma once

// Serves an organization's usage report and cost report on a loopback server and runs an
// admin-key fetch against them, for the tests of the OpenAI and Anthropic organization clients.

#include "model/ProviderCredential.h"
#include "providers/ProviderFetch.h"
#include "providers/ProviderHTTPClient.h"

#include "ProviderTestSupport.h"
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tallio::test {

inline constexpr const char* kEmptyReport = R"({"data": []})";

class OrganizationReportFixture : public ::testing::Test {
protected:
    OrganizationReportFixture(std::string usagePath, std::string costPath, ProviderFetch* fetchOperation,
                              std::string adminKey, UsageProviderKind handedOnKind)
        : usagePath_(std::move(usagePath)),
          costPath_(std::move(costPath)),
          fetch_(fetchOperation),
          adminKey_(std::move(adminKey)),
          handedOnKind_(handedOnKind) {}

    TaskOutcome<ProviderUsageResult> fetch(const std::string& usage, int costStatus = 200,
                                           const std::string& cost = kEmptyReport, int usageStatus = 200) {
        server.reply(usagePath_, usageStatus, usage);
        server.reply(costPath_, costStatus, cost);
        ProviderCredential credential{.method = ProviderAuthenticationMethod::adminAPIKey, .accessToken = adminKey_};
        return awaitTask(fetch_(client, std::move(credential), handedOnKind_));
    }

    // The daily summaries of a fetch that must succeed.
    std::vector<DailyUsageSummary> daily(const std::string& usage, const std::string& cost = kEmptyReport) {
        const auto outcome = fetch(usage, 200, cost);
        EXPECT_TRUE(outcome.value) << "the fetch failed";
        return outcome.value ? outcome.value->dailyUsage : std::vector<DailyUsageSummary>{};
    }

    LocalHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};

private:
    std::string usagePath_;
    std::string costPath_;
    ProviderFetch* fetch_;
    std::string adminKey_;
    UsageProviderKind handedOnKind_;
};

}  // namespace tallio::test
