/*
 * Builds items that are not regular files for tests to place where a regular file is expected, and
 * gives the checks used around them. Each entry of the static table pairs a name with a maker that
 * creates the item at a path and returns a descriptor to keep open, or -1. deviceToLinkTo and
 * boundUnixSocket serve those makers. describeItem and folderNames take snapshots a test compares
 * before and after, and runWithoutWaitingOn bounds an action that could block on a FIFO. Failed
 * system calls are recorded as gtest expectations, so the helpers go on and still return a value.
 */
#include "support/NonRegularFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

namespace tallio::test {

namespace fs = std::filesystem;

namespace {

fs::path deviceToLinkTo(const fs::path& dir, const char* systemNode) {
    // Without an effective uid of 0, making a device node is not permitted, so the link points at
    // the system node itself.
    if (geteuid() != 0) return systemNode;
    struct stat system {};
    EXPECT_EQ(stat(systemNode, &system), 0);
    const fs::path own = dir / fs::path(systemNode).filename();
    // The copy takes the system node's device number st_rdev, so it names the same device:
    // /dev/null becomes dir/null, and a save that replaced it would touch only the copy.
    EXPECT_EQ(mknod(own.c_str(), S_IFCHR | 0666, system.st_rdev), 0) << std::strerror(errno);
    return own;
}

}  // namespace

int boundUnixSocket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path; a longer path fails this expectation
    // and strncpy then cuts it short.
    EXPECT_LT(path.native().size(), sizeof address.sun_path) << path;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // The socket is bound but not listening; the descriptor belongs to the caller.
    return fd;
}

const std::vector<NonRegularFile>& nonRegularFiles() {
    // A function-local static, so the table is built once on the first call and shared by every
    // later call.
    static const std::vector<NonRegularFile> files = {
        {"a FIFO",
         [](const fs::path&, const fs::path& path) {
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
             return -1;
         }},
        {"a link to a FIFO",
         [](const fs::path& dir, const fs::path& path) {
             // The FIFO always goes to the fixed name "fifo" in dir, so one dir holds at most one
             // such item.
             EXPECT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
             fs::create_symlink(dir / "fifo", path);
             return -1;
         }},
        {"a link to /dev/null",
         [](const fs::path& dir, const fs::path& path) {
             fs::create_symlink(deviceToLinkTo(dir, "/dev/null"), path);
             return -1;
         }},
        {"a link to /dev/zero",
         [](const fs::path& dir, const fs::path& path) {
             fs::create_symlink(deviceToLinkTo(dir, "/dev/zero"), path);
             return -1;
         }},
        {"a listening socket",
         [](const fs::path&, const fs::path& path) {
             const int fd = boundUnixSocket(path);
             EXPECT_EQ(listen(fd, 1), 0);
             // Only this maker returns a descriptor, which keeps the socket listening while the
             // caller holds it.
             return fd;
         }},
        {"a folder",
         [](const fs::path&, const fs::path& path) {
             fs::create_directory(path);
             return -1;
         }},
    };
    return files;
}

std::string describeItem(const fs::path& path) {
    struct stat own {};
    struct stat named {};
    if (lstat(path.c_str(), &own) != 0) return "missing";
    // lstat does not follow a link, so this is the path's own type bits, written as a decimal
    // number.
    std::string text = std::to_string(own.st_mode & S_IFMT);
    if (S_ISLNK(own.st_mode)) text += " -> " + fs::read_symlink(path).string();
    // stat follows the link; for a dangling link this part is skipped and the text holds only the
    // link's own type and target.
    if (stat(path.c_str(), &named) == 0) {
        text += " " + std::to_string(named.st_mode & S_IFMT) + " " + std::to_string(named.st_rdev) + " " +
                std::to_string(named.st_ino);
    }
    return text;
}

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    // directory_iterator gives entries in no set order and skips "." and "..", so sorting makes
    // two listings comparable with ==.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void runWithoutWaitingOn(const fs::path& fifo, const std::function<void()>& action) {
    auto done = std::async(std::launch::async, action);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "waited on " << fifo;
        // A writer's open lets a reader blocked in open return; O_NONBLOCK keeps this open from
        // blocking, and it fails when no reader has the FIFO open.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    // get waits for the action to end and rethrows any exception it threw.
    done.get();
}

}  // namespace tallio::test
