#include "history/CompanionLogWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tallio {

namespace {

using Clock = std::chrono::steady_clock;

// Everything that changes a folder's listing or a file's contents; IN_ONLYDIR because
// only folders are watched.
constexpr uint32_t watchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                               IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Closes a file descriptor when it goes away.
class FileDescriptor final {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

// One inotify instance over one list of folders, with the thread that reads it. Stopping
// (destruction) wakes the thread through an eventfd and joins it, so onChange is never
// called once the destructor has returned.
class CompanionLogWatcher::Stream final {
public:
    // Adds the watches before returning, so that every change made after watch() returns
    // is seen. Returns none when no inotify instance can be created.
    static std::unique_ptr<Stream> start(CompanionLogWatcher& owner,
                                         const std::vector<std::filesystem::path>& folders) {
        FileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!inotify.valid() || !wake.valid()) return nullptr;
        std::unique_ptr<Stream> stream(new Stream(owner, std::move(inotify), std::move(wake)));
        for (const auto& folder : folders) stream->watchTree(folder);
        try {
            stream->thread_ = std::thread([raw = stream.get()] { raw->run(); });
        } catch (const std::system_error&) {
            return nullptr;  // no thread to be had: stay idle until the next watch()
        }
        return stream;
    }

    ~Stream() {
        // Adding 1 to the fresh eventfd's counter cannot fail; it wakes the thread's poll.
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

private:
    Stream(CompanionLogWatcher& owner, FileDescriptor inotify, FileDescriptor wake)
        : owner_(owner), inotify_(std::move(inotify)), wake_(std::move(wake)) {}

    // Watches `root` and every folder below it. Symbolic links below the root are not
    // followed, so a link cannot lead the walk in circles.
    void watchTree(const std::filesystem::path& root) {
        if (limitReached_ || !addWatch(root)) return;
        std::error_code error;
        std::filesystem::recursive_directory_iterator it(
            root, std::filesystem::directory_options::skip_permission_denied, error);
        for (const std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
            std::error_code typeError;
            if (!it->is_directory(typeError) || it->is_symlink(typeError)) {
                continue;
            }
            if (limitReached_) return;
            if (!addWatch(it->path())) it.disable_recursion_pending();
        }
    }

    bool addWatch(const std::filesystem::path& folder) {
        const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), watchMask);
        if (wd >= 0) {
            folders_[wd] = folder;
            return true;
        }
        if (errno == ENOSPC) {
            // The per-user watch limit: keep the watches we have and stop trying.
            limitReached_ = true;
            owner_.logWatchLimitOnce();
        }
        return false;
    }

    void run() {
        std::optional<Clock::time_point> lastDelivery;
        bool pending = false;
        for (;;) {
            int timeoutMs = -1;
            if (pending) {
                const auto due = *lastDelivery + owner_.latency_;
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
                timeoutMs = static_cast<int>(std::max<int64_t>(0, left));
            }
            pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeoutMs);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;

            const bool changed = (fds[1].revents & POLLIN) != 0 && drainEvents();
            const auto now = Clock::now();
            if (changed && !pending) {
                if (!lastDelivery || now - *lastDelivery >= owner_.latency_) {
                    deliver(lastDelivery, now);
                } else {
                    pending = true;
                }
            } else if (pending && now - *lastDelivery >= owner_.latency_) {
                pending = false;
                deliver(lastDelivery, now);
            }
        }
    }

    void deliver(std::optional<Clock::time_point>& lastDelivery, Clock::time_point now) {
        lastDelivery = now;
        if (owner_.onChange_) owner_.onChange_();
    }

    // Reads every queued event; returns whether any was read. New folders get watches of
    // their own, so the tree stays covered as the agents add project and day folders.
    bool drainEvents() {
        alignas(inotify_event) char buffer[64 * 1024];
        bool any = false;
        for (;;) {
            const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
            if (length <= 0) return any;
            any = true;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle(*event);
            }
        }
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_IGNORED) {
            folders_.erase(event.wd);
            return;
        }
        const bool newFolder = (event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO));
        if (!newFolder || event.len == 0) return;
        const auto parent = folders_.find(event.wd);
        if (parent != folders_.end()) watchTree(parent->second / event.name);
    }

    CompanionLogWatcher& owner_;
    FileDescriptor inotify_;
    FileDescriptor wake_;
    std::unordered_map<int, std::filesystem::path> folders_;  // watch descriptor to folder
    bool limitReached_ = false;
    std::thread thread_;
};

CompanionLogWatcher::CompanionLogWatcher(OnChange onChange, LogSink log, std::chrono::milliseconds latency)
    : onChange_(std::move(onChange)), log_(std::move(log)), latency_(latency) {}

CompanionLogWatcher::~CompanionLogWatcher() {
    // The stream's thread uses the callback and the log sink: stop it before they go.
    stream_.reset();
}

void CompanionLogWatcher::watch(const std::vector<std::filesystem::path>& folders) {
    stream_.reset();
    if (folders.empty()) return;
    stream_ = Stream::start(*this, folders);
}

void CompanionLogWatcher::logWatchLimitOnce() {
    if (limitLogged_.exchange(true)) return;
    if (log_) {
        log_(
            "Log folder watcher reached the per-user inotify watch limit (fs.inotify.max_user_watches); "
            "changes in some log folders will be picked up by the next scan only");
    }
}

}  // namespace tallio
