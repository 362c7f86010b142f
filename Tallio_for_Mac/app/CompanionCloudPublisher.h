#pragma once

// This machine's share in the cloud: the daily history and the accounts handed to the cloud
// service as numbered revisions, and sharing switched off through it. The service is made on
// first use.

#include "app/CompanionClock.h"
#include "app/CompanionCloudService.h"
#include "model/DailyUsageSummary.h"
#include "model/Date.h"
#include "model/UsageAccount.h"
#include "model/UsageProviderKind.h"
#include "sync/CloudSyncPersistence.h"

#include <QCoroTask>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tallio {

class CompanionCloudPublisher final {
public:
    using Accounts = std::map<UsageProviderKind, UsageAccount>;

    // `persistence` must outlive the publisher. The service it makes reports through the
    // handlers.
    CompanionCloudPublisher(CloudSyncPersistence& persistence, std::shared_ptr<CompanionClock> clock,
                            CompanionCloudServiceFactory makeService, CompanionCloudService::PayloadHandler onPayload,
                            CompanionCloudService::StatusHandler onStatus);
    ~CompanionCloudPublisher();
    CompanionCloudPublisher(const CompanionCloudPublisher&) = delete;
    CompanionCloudPublisher& operator=(const CompanionCloudPublisher&) = delete;

    // Hands the days of the sync window and the accounts to the service as the next revision,
    // each stamped with this machine's next source metadata and `now`. It starts the service's
    // sync without waiting for its passes, so a cloud call that hangs never holds up the caller.
    void publish(const std::vector<DailyUsageSummary>& days, const Accounts& accounts, Date now);
    // Tells the service, as the next revision, that sharing is off.
    QCoro::Task<> disable();

private:
    CompanionCloudService& service();

    CloudSyncPersistence& persistence_;
    std::shared_ptr<CompanionClock> clock_;
    CompanionCloudServiceFactory makeService_;
    CompanionCloudService::PayloadHandler onPayload_;
    CompanionCloudService::StatusHandler onStatus_;
    std::unique_ptr<CompanionCloudService> service_;
    // The last revision handed to the service, published or switched off.
    uint64_t revision_ = 0;
};

}  // namespace tallio
