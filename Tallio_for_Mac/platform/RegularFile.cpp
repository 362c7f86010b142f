#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tallio {

namespace fs = std::filesystem;

namespace {

FileVersion versionOf(const struct stat& attributes) {
    return {attributes.st_dev, attributes.st_ino, attributes.st_size, attributes.st_mtim.tv_sec,
            attributes.st_mtim.tv_nsec};
}

// Links are followed at most this many times, as the kernel does.
constexpr int maximumLinkHops = 40;

// The path the replacement is renamed to: the regular file that `path` ends at through any
// links, or the missing item a link chain (or the path itself) names. None for anything
// else: a FIFO, device, socket or folder, a loop of links, or a path that cannot be examined.
std::optional<fs::path> replaceableTarget(const fs::path& path) {
    fs::path current = path;
    for (int hop = 0; hop <= maximumLinkHops; ++hop) {
        struct stat attributes {};
        if (::lstat(current.c_str(), &attributes) != 0) {
            if (errno == ENOENT) return current;
            return std::nullopt;
        }
        if (S_ISREG(attributes.st_mode)) return current;
        if (!S_ISLNK(attributes.st_mode)) return std::nullopt;
        std::error_code error;
        const fs::path target = fs::read_symlink(current, error);
        if (error) return std::nullopt;
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return std::nullopt;
}

bool writeAll(int fd, std::string_view contents) {
    size_t written = 0;
    while (written < contents.size()) {
        const ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;  // a full disk, a size limit, an I/O error
        if (count == 0) {
            errno = ENOSPC;  // stopped short without an error of its own: no room
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return true;
}

// Creates a new file at `pattern` with its last six characters made unique, and opens it for
// writing. It is created with 0666 and the kernel takes the process's umask (or the folder's
// default ACL) from that, as for the files of any other program; reading the umask ourselves
// could not be done without changing it while other threads create files.
int createUniqueFile(std::string& pattern) {
    constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr size_t unique = 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[unique];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        for (size_t i = 0; i < unique; ++i) pattern[pattern.size() - unique + i] = letters[random[i] % 62];
        const int fd = ::open(pattern.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;  // errno is EEXIST
}

// Makes a rename in `folder` durable; a file system that cannot sync folders still renamed.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

RegularFileState regularFileState(const fs::path& path) {
    struct stat attributes {};
    if (::stat(path.c_str(), &attributes) != 0) return {std::nullopt, errno != ENOENT};
    if (!S_ISREG(attributes.st_mode)) return {std::nullopt, true};
    return {versionOf(attributes), false};
}

RegularFileRead readRegularFile(const fs::path& path, std::optional<size_t> maximumSize) {
    RegularFileRead result;
    // Looked at before it is opened: opening a device can have effects of its own.
    const RegularFileState state = regularFileState(path);
    if (!state.version) {
        result.outcome = state.unreadable ? RegularFileRead::Outcome::unreadable : RegularFileRead::Outcome::missing;
        return result;
    }
    // Without waiting, should a FIFO have taken the file's place since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.outcome = errno == ENOENT ? RegularFileRead::Outcome::missing : RegularFileRead::Outcome::unreadable;
        return result;
    }
    struct stat attributes {};
    if (::fstat(fd, &attributes) != 0 || !S_ISREG(attributes.st_mode) ||
        (maximumSize && static_cast<uint64_t>(attributes.st_size) > *maximumSize)) {
        ::close(fd);
        result.outcome = RegularFileRead::Outcome::unreadable;
        return result;
    }
    result.version = versionOf(attributes);
    result.contents.reserve(static_cast<size_t>(attributes.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            ::close(fd);
            result.contents.clear();
            result.outcome = RegularFileRead::Outcome::unreadable;
            return result;
        }
        if (count == 0) break;
        result.contents.append(buffer, static_cast<size_t>(count));
        if (maximumSize && result.contents.size() > *maximumSize) {
            ::close(fd);
            result.contents.clear();
            result.outcome = RegularFileRead::Outcome::unreadable;
            return result;
        }
    }
    ::close(fd);
    result.outcome = RegularFileRead::Outcome::read;
    return result;
}

std::optional<FileVersion> replaceRegularFile(const fs::path& path, std::string_view contents, std::string* failure) {
    const auto failed = [failure](std::string reason) -> std::optional<FileVersion> {
        if (failure != nullptr) *failure = std::move(reason);
        return std::nullopt;
    };
    const std::optional<fs::path> target = replaceableTarget(path);
    if (!target) return failed("not a regular file");

    // A new file gets the permissions it was created with.
    std::optional<mode_t> mode;
    struct stat existing {};
    if (::stat(target->c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    std::string temporary = (target->parent_path() / ("." + target->filename().string() + ".XXXXXX")).string();
    int fd = createUniqueFile(temporary);
    if (fd < 0) return failed(std::strerror(errno));
    // The reason is taken before the clean-up can change errno.
    const auto fail = [&](std::string reason) -> std::optional<FileVersion> {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return failed(std::move(reason));
    };

    struct stat written {};
    if ((mode && ::fchmod(fd, *mode) != 0) || !writeAll(fd, contents) || ::fsync(fd) != 0 ||
        ::fstat(fd, &written) != 0) {
        return fail(std::strerror(errno));
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(std::strerror(errno));

    // Something other than a regular file may have taken the target's place meanwhile.
    struct stat current {};
    if (::lstat(target->c_str(), &current) == 0 && !S_ISREG(current.st_mode)) return fail("not a regular file");
    if (::rename(temporary.c_str(), target->c_str()) != 0) return fail(std::strerror(errno));
    syncFolder(target->parent_path());
    return versionOf(written);
}

}  // namespace tallio
