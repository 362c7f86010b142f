#include "app/CompanionCloudService.h"

#include "platform/CloudSyncEngine.h"
#include "sync/CloudSyncService.h"

#include <utility>

namespace tallio {

namespace {

// Longest error line of the sync service, in characters; its lines carry the server's texts.
constexpr std::size_t kCloudLogLineLimit = 1000;

class CloudSyncServiceAdapter final : public CompanionCloudService {
public:
    explicit CloudSyncServiceAdapter(std::shared_ptr<CloudSyncService> service) : service_(std::move(service)) {}

    QCoro::Task<> sync(CloudSyncEnvelope envelope) override { return service_->sync(std::move(envelope)); }
    QCoro::Task<> disable(uint64_t revision) override { return service_->disable(revision); }

private:
    std::shared_ptr<CloudSyncService> service_;
};

}  // namespace

CompanionCloudServiceFactory cloudSyncServiceFactory(CloudContainerFactory makeContainer,
                                                     std::shared_ptr<SystemLog> log) {
    return [makeContainer = std::move(makeContainer), log = std::move(log)](
               CloudSyncPersistence& persistence, CompanionCloudService::PayloadHandler payloadHandler,
               CompanionCloudService::StatusHandler statusHandler) -> std::unique_ptr<CompanionCloudService> {
        auto errorLog = [log](const std::string& line) {
            if (log->isEnabled(LogLevel::error))
                log->write(LogLevel::error, sanitizedLogText(line, kCloudLogLineLimit));
        };
        return std::make_unique<CloudSyncServiceAdapter>(
            CloudSyncService::create(makeContainer(persistence.defaults()), persistence, std::move(payloadHandler),
                                     std::move(statusHandler), std::move(errorLog)));
    };
}

}  // namespace tallio
