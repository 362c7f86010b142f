#pragma once

// Items that are not regular files, to put where a program expects one (a settings file, a
// desktop entry): reading them must never wait, and saving must never replace them.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tallio::test {

struct NonRegularFile {
    const char* name;
    // Puts the item at `path` inside the folder `dir`; returns a descriptor to keep open while
    // the item is in use (a listening socket), or -1.
    std::function<int(const std::filesystem::path& dir, const std::filesystem::path& path)> make;
};

// A Unix socket bound at `path`, not listening (a server that refuses connections there);
// the descriptor is the caller's to close.
int boundUnixSocket(const std::filesystem::path& path);

// A FIFO, a link to a FIFO, links to /dev/null and /dev/zero, a listening socket and a folder.
// As root a faulty save could replace a node a link points at, so there the links point at
// nodes of the same devices made in `dir`; without root, /dev's own nodes are safe from that.
const std::vector<NonRegularFile>& nonRegularFiles();

// What the path is (not following a link), where a link points, and what it finally names
// (type, device and inode): equal texts mean nothing there was replaced.
std::string describeItem(const std::filesystem::path& path);

// The names in a folder, sorted: a failed save leaves nothing of its own behind.
std::vector<std::string> folderNames(const std::filesystem::path& folder);

// Runs `action` on a thread of its own and waits up to 20 s for it. Should it still wait then
// (on a FIFO at `fifo` without a writer), the test fails and the FIFO is opened for writing
// once, which lets the waiting open return.
void runWithoutWaitingOn(const std::filesystem::path& fifo, const std::function<void()>& action);

}  // namespace tallio::test
