#pragma once

#include "model/Date.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tallio {

// What the sync service reports to the companion state, always together with a generation.
class CloudSyncStatus final {
public:
    enum class Kind { synced, failed, disabled, checkingAccount, syncing, unavailable };

    // disabled, the status before the service reports anything.
    CloudSyncStatus() : CloudSyncStatus(Kind::disabled, {}, {}) {}

    // The last sync pass succeeded at `date`.
    static CloudSyncStatus synced(Date date) { return CloudSyncStatus(Kind::synced, date, {}); }
    // The last pass failed; `message` is the text to show.
    static CloudSyncStatus failed(std::string message) { return CloudSyncStatus(Kind::failed, {}, std::move(message)); }
    static CloudSyncStatus disabled() { return CloudSyncStatus(Kind::disabled, {}, {}); }
    static CloudSyncStatus checkingAccount() { return CloudSyncStatus(Kind::checkingAccount, {}, {}); }
    static CloudSyncStatus syncing() { return CloudSyncStatus(Kind::syncing, {}, {}); }
    static CloudSyncStatus unavailable() { return CloudSyncStatus(Kind::unavailable, {}, {}); }

    Kind kind() const { return kind_; }
    // The date a synced status carries; none for every other case.
    std::optional<Date> syncedDate() const { return kind_ == Kind::synced ? std::optional<Date>(date_) : std::nullopt; }
    // The text a failed status carries; none for every other case.
    std::optional<std::string> failureMessage() const {
        return kind_ == Kind::failed ? std::optional<std::string>(message_) : std::nullopt;
    }

    // Same case, and for synced equal dates, for failed equal texts. Cases without a value
    // hold a zero date and an empty text, so comparing every member gives exactly that.
    friend bool operator==(const CloudSyncStatus&, const CloudSyncStatus&) = default;

private:
    CloudSyncStatus(Kind kind, Date date, std::string message)
        : kind_(kind), date_(date), message_(std::move(message)) {}

    Kind kind_;
    Date date_;
    std::string message_;
};

// The sync service's record of the work it accepts: on or off, a generation that rises
// whenever work in flight must stop reporting, and the revision of the last envelope or
// switch-off it took.
struct CloudSyncOperationGate final {
    bool isEnabled = false;
    uint64_t generation = 0;
    std::optional<uint64_t> lastAcceptedRevision;

    // Takes an envelope's or a switch-off's revision: accepted (and recorded) when none was
    // accepted before or when it is not lower than the last one; a lower one is ignored.
    bool accept(uint64_t revision) {
        if (lastAcceptedRevision && revision < *lastAcceptedRevision) return false;
        lastAcceptedRevision = revision;
        return true;
    }
};

}  // namespace tallio
