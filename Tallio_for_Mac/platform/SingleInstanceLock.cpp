#include "platform/SingleInstanceLock.h"

#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tallio {

SingleInstanceLock::SingleInstanceLock(const std::filesystem::path& path) {
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    // Close-on-exec, so that no child process keeps the lock alive after this one ends.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) return;
    int result;
    do {
        result = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        outcome_ = Outcome::acquired;
        return;
    }
    outcome_ = errno == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
    ::close(fd_);
    fd_ = -1;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path SingleInstanceLock::defaultLocation() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
        const std::filesystem::path folder(runtime);
        std::error_code error;
        if (folder.is_absolute() && std::filesystem::is_directory(folder, error))
            return folder / "TallioCompanion.lock";
    }
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return std::filesystem::path(data.toStdString()) / "TallioCompanion" / "instance.lock";
}

}  // namespace tallio
