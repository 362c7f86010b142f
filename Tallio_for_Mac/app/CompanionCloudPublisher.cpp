#include "app/CompanionCloudPublisher.h"

#include <string>
#include <utility>

namespace tallio {

CompanionCloudPublisher::CompanionCloudPublisher(CloudSyncPersistence& persistence,
                                                 std::shared_ptr<CompanionClock> clock,
                                                 CompanionCloudServiceFactory makeService,
                                                 CompanionCloudService::PayloadHandler onPayload,
                                                 CompanionCloudService::StatusHandler onStatus)
    : persistence_(persistence),
      clock_(std::move(clock)),
      makeService_(std::move(makeService)),
      onPayload_(std::move(onPayload)),
      onStatus_(std::move(onStatus)) {}

CompanionCloudPublisher::~CompanionCloudPublisher() = default;

CompanionCloudService& CompanionCloudPublisher::service() {
    if (!service_) service_ = makeService_(persistence_, onPayload_, onStatus_);
    return *service_;
}

void CompanionCloudPublisher::publish(const std::vector<DailyUsageSummary>& days, const Accounts& accounts, Date now) {
    const CloudSyncPublishSource source = persistence_.nextSourceMetadata(CloudSyncSourceKind::macCompanion);
    const auto merged = persistence_.mergedDailyValues(days, now, now, source);
    std::vector<CloudSyncDailyValue> dailyValues;
    dailyValues.reserve(merged.size());
    for (const auto& entry : merged) dailyValues.push_back(entry.second);

    std::map<std::string, CloudSyncAccountValue> accountValues;
    for (const auto& [provider, account] : accounts) {
        accountValues.emplace(std::string(rawValue(provider)),
                              CloudSyncAccountValue{account, account.updatedAt, source.metadata(provider)});
    }

    ++revision_;
    CompanionCloudService& target = service();
    CloudSyncEnvelope envelope;
    envelope.revision = revision_;
    envelope.payload.dailyValues = CloudSyncPayload::dailyValuesInWindow(dailyValues, now, clock_->calendar());
    envelope.payload.accountValues = std::move(accountValues);

    // Started, not awaited: the service's passes may wait on the network for long. Outcomes
    // come back through the status handler.
    [[maybe_unused]] QCoro::Task<> sync = target.sync(std::move(envelope));
}

QCoro::Task<> CompanionCloudPublisher::disable() {
    ++revision_;
    co_await service().disable(revision_);
}

}  // namespace tallio
