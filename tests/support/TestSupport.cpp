/*
 * Test helpers that save process state when built and restore it when destroyed: a temporary
 * folder, environment variables, the time zone, the home and XDG folders, the umask, the thread's
 * file-permission capabilities and a size-limited tmpfs. Plain file reading and writing and a
 * polling wait that keeps Qt events running complete the set. Environment, time zone and umask are
 * process-wide, so overlapping scopes must end in the reverse order of their start for each to
 * restore the right value.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tallio::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so it is given the string's mutable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "tallio-test-XXXXXX").string();
    // Throwing here means every TempDir that exists has a created folder.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; anything that cannot be removed
    // is left behind.
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // previous_ stays empty when the variable was unset, so the destructor unsets it again instead
    // of setting it to an empty value.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
        // The flag 1 overwrites an existing value; a value of nullopt removes the variable for the
        // scope.
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone.c_str(), 1);
    // tzset rereads TZ so local-time conversions use the new zone at once; the destructor repeats
    // it after restoring.
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (previous_) {
        setenv("TZ", previous_->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Members are built in declaration order, so dir_, used here, must be declared before home_,
// data_, config_ and cache_. Only the variables are set; the XDG folders are not created.
ScopedHome::ScopedHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / ".local/share").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / ".config").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / ".cache").string()) {}

// umask returns the mask it replaces, kept for the destructor; with 077 a file created with mode
// 0666 gets 0600.
ScopedUmask::ScopedUmask(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(previous_)); }

void writeFile(const std::filesystem::path& path, std::string_view contents) {
    // Missing parent folders are created, and trunc replaces any earlier contents.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("could not write " + path.string());
}

// Unlike writeFile, no parent folder is created.
void appendFile(const std::filesystem::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("could not append to " + path.string());
}

// A missing or unreadable file gives an empty string rather than an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    // The condition is checked before the deadline, so a condition already true returns true even
    // with a zero bound.
    const QDeadlineTimer deadline(bound);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        // Lets queued events, timers and signals of this thread run, which the condition may
        // depend on.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Events from other threads (a server, a watcher) may take a moment to be posted.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {

// All three are below 32, so they sit in the first capability word, data[0].
constexpr unsigned kFileModeOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// The calling thread's capability sets (the first 32 capabilities suffice here).
bool threadCapabilities(__user_cap_data_struct (&data)[2]) {
    // Version 3 fills two data structs (64 capabilities); pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool setThreadCapabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ScopedFilePermissions::ScopedFilePermissions() {
    __user_cap_data_struct data[2]{};
    // If capget fails or none of the three is effective, nothing is dropped and dropped_ stays
    // false, so the destructor does nothing.
    if (!threadCapabilities(data) || (data[0].effective & kFileModeOverrides) == 0) return;
    // Only the effective set is cleared; the permitted set keeps them, so they can be raised
    // again.
    data[0].effective &= ~kFileModeOverrides;
    dropped_ = setThreadCapabilities(data);
}

ScopedFilePermissions::~ScopedFilePermissions() {
    if (!dropped_) return;
    __user_cap_data_struct data[2]{};
    if (!threadCapabilities(data)) return;
    // Raises again those of the three still permitted, reading them afresh rather than from saved
    // values.
    data[0].effective |= data[0].permitted & kFileModeOverrides;
    setThreadCapabilities(data);
}

ScopedTinyFileSystem::ScopedTinyFileSystem(const std::string& size) {
    const std::string options = "size=" + size + ",mode=0700";
    // mounted_ records whether mounting worked; without it resize and the destructor do nothing.
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

bool ScopedTinyFileSystem::resize(const std::string& size) {
    const std::string options = "size=" + size + ",mode=0700";
    // MS_REMOUNT changes the size limit of the existing mount and keeps its files.
    return mounted_ &&
           ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

ScopedTinyFileSystem::~ScopedTinyFileSystem() {
    // MNT_DETACH detaches the mount even while files on it are still open.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace tallio::test
