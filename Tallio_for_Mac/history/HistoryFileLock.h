#pragma once

#include <filesystem>

namespace tallio {

// An exclusive lock on a file beside the database, held while the store is open. The store
// keeps each rebuilt day's sums in memory, so a second writer on the same file would leave
// rows that miss the other's events; a second opening, in this process or another, fails
// instead. The lock goes with the descriptor, so a crashed process leaves no stale lock.
class HistoryFileLock final {
public:
    // Takes the lock on "<databasePath>.lock", creating that file when missing. Throws
    // HistoryStoreError when it cannot be created or another holder has the lock.
    explicit HistoryFileLock(const std::filesystem::path& databasePath);
    ~HistoryFileLock();
    HistoryFileLock(const HistoryFileLock&) = delete;
    HistoryFileLock& operator=(const HistoryFileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace tallio
