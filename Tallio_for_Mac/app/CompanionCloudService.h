#pragma once

// What the companion state needs of the cloud sync service, so that the state holds the
// service behind this interface and its tests use a fake one.

#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSyncPersistence.h"
#include "sync/CloudSyncStatus.h"
#include "sync/CloudSyncValues.h"

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>

namespace tallio {

class CompanionCloudService {
public:
    // Both handlers may be called from any thread; each reaches the state on its own thread.
    using PayloadHandler = std::function<QCoro::Task<>(CloudSyncPayload)>;
    using StatusHandler = std::function<QCoro::Task<>(CloudSyncStatus, uint64_t generation)>;

    virtual ~CompanionCloudService() = default;
    // Takes an envelope unless an older one than the last accepted; runs the sync passes.
    virtual QCoro::Task<> sync(CloudSyncEnvelope envelope) = 0;
    // Switches sharing off unless `revision` is older than the last accepted; reports disabled.
    virtual QCoro::Task<> disable(uint64_t revision) = 0;
};

// Makes the one service of the process over the state's own persistence.
using CompanionCloudServiceFactory = std::function<std::unique_ptr<CompanionCloudService>(
    CloudSyncPersistence& persistence, CompanionCloudService::PayloadHandler payloadHandler,
    CompanionCloudService::StatusHandler statusHandler)>;

class CloudContainer;

// Makes the container the service talks to, over the settings store.
using CloudContainerFactory = std::function<std::shared_ptr<CloudContainer>(const UserDefaults& defaults)>;

// The cloud layer's sync service behind this interface. The container is made when the
// service is, on first use; the service's error lines go to `log` (the "CloudSync" channel).
CompanionCloudServiceFactory cloudSyncServiceFactory(CloudContainerFactory makeContainer,
                                                     std::shared_ptr<SystemLog> log);

}  // namespace tallio
