#pragma once

// Small helpers shared by every test executable: temporary folders, scoped environment
// variables (TZ, HOME, XDG folders), file writing and waiting for a condition.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallio::test {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the value goes away.
class TempDir final {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable (or removes it, given none) until the value goes away.
class ScopedEnv final {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Sets TZ (and calls tzset) until the value goes away.
class ScopedTimeZone final {
public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();

private:
    std::optional<std::string> previous_;
};

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME into a fresh temporary
// folder until the value goes away.
class ScopedHome final {
public:
    ScopedHome();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv data_;
    ScopedEnv config_;
    ScopedEnv cache_;
};

// Sets the process's umask until the value goes away. The umask is the whole process's: only
// for tests that start no thread creating files meanwhile.
class ScopedUmask final {
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    unsigned previous_;
};

// Makes this thread subject to file permissions while the value lives, also when the tests
// run as root (which otherwise reads and writes whatever a mode forbids): the capabilities
// that override file modes leave the thread's effective set until then. Threads started
// meanwhile inherit the reduced set.
class ScopedFilePermissions final {
public:
    ScopedFilePermissions();
    ~ScopedFilePermissions();
    ScopedFilePermissions(const ScopedFilePermissions&) = delete;
    ScopedFilePermissions& operator=(const ScopedFilePermissions&) = delete;

private:
    bool dropped_ = false;
};

// A small tmpfs mounted on a fresh folder, unmounted when the value goes away; mounted()
// is false where the tests may not mount one (not root, no mount namespace rights).
class ScopedTinyFileSystem final {
public:
    explicit ScopedTinyFileSystem(const std::string& size);
    ~ScopedTinyFileSystem();
    ScopedTinyFileSystem(const ScopedTinyFileSystem&) = delete;
    ScopedTinyFileSystem& operator=(const ScopedTinyFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    // Gives the mounted file system a new size (as the constructor takes it, e.g. "64m" or
    // "90112"); false when it cannot (not mounted, or smaller than what it holds).
    bool resize(const std::string& size);

private:
    TempDir dir_;
    bool mounted_ = false;
};

// Writes `contents` to `path`, creating parent folders.
void writeFile(const std::filesystem::path& path, std::string_view contents);
void appendFile(const std::filesystem::path& path, std::string_view contents);
std::string readFile(const std::filesystem::path& path);

// Runs this thread's Qt events until `condition` holds, for at most `bound`; whether it holds.
// Tests wait for what they expect rather than sleep for a guessed time: the bound only stops
// a test whose condition never comes, so it is generous enough for a loaded machine or a
// sanitizer build.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace tallio::test
