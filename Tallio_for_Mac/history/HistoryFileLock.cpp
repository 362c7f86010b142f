#include "history/HistoryFileLock.h"

#include "history/HistoryStoreError.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tallio {

HistoryFileLock::HistoryFileLock(const std::filesystem::path& databasePath) {
    const std::filesystem::path lockPath = databasePath.string() + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw HistoryStoreError("Cannot create the lock file " + lockPath.string() + ": " + std::strerror(errno));
    }
    int status = 0;
    do {
        status = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
        const int error = errno;
        ::close(fd_);
        if (error == EWOULDBLOCK) {
            throw HistoryStoreError("The history database at " + databasePath.string() +
                                    " is already open in another store or process");
        }
        throw HistoryStoreError("Cannot lock " + lockPath.string() + ": " + std::strerror(error));
    }
}

HistoryFileLock::~HistoryFileLock() { ::close(fd_); }

}  // namespace tallio
