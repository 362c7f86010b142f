#pragma once

#include <filesystem>

namespace tallio {

// Keeps the application to one running copy per user: an advisory lock (flock) on a file in
// the user's runtime folder, held for as long as the value lives. The system drops the lock
// when the process ends in any way, so a crash never leaves a stale lock behind.
class SingleInstanceLock final {
public:
    enum class Outcome {
        acquired,       // this process is the one running copy
        heldElsewhere,  // another process holds the lock
        unavailable,    // the lock file could not be made or opened; nothing is known
    };

    // Takes the lock at `path`, creating its folder when missing. Never blocks.
    explicit SingleInstanceLock(const std::filesystem::path& path);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    Outcome outcome() const { return outcome_; }

    // "TallioCompanion.lock" in $XDG_RUNTIME_DIR when that names an absolute folder, else
    // "TallioCompanion/instance.lock" in the user's data folder beside the history.
    static std::filesystem::path defaultLocation();

private:
    int fd_ = -1;
    Outcome outcome_ = Outcome::unavailable;
};

}  // namespace tallio
