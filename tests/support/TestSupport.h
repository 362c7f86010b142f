#pragma once

// Small helpers shared by every test executable: temporary folders, scoped environment
// variables (TZ, HOME, XDG folders) and file writing.

#include <filesystem>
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

// Writes `contents` to `path`, creating parent folders.
void writeFile(const std::filesystem::path& path, std::string_view contents);
void appendFile(const std::filesystem::path& path, std::string_view contents);
std::string readFile(const std::filesystem::path& path);

}  // namespace tallio::test
