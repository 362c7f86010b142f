#pragma once

// The program's small persistent settings: values by key, kept in one settings file.
//
// Each value is bytes ("data"), a Boolean, a signed 64-bit integer or a text. A getter
// returns no value when the key is absent or holds a value that cannot be read as the
// asked type, so "absent" is always distinguishable from false, 0 or an empty text.
// Every implementation is safe to use from several threads at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tallio {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // Bytes, held in a std::string (any byte values, including NUL).
    virtual std::optional<std::string> data(std::string_view key) const = 0;
    virtual std::optional<bool> boolean(std::string_view key) const = 0;
    virtual std::optional<int64_t> integer(std::string_view key) const = 0;
    virtual std::optional<std::string> string(std::string_view key) const = 0;

    virtual void setData(std::string_view key, std::string_view bytes) = 0;
    virtual void setBoolean(std::string_view key, bool value) = 0;
    virtual void setInteger(std::string_view key, int64_t value) = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;

    virtual bool contains(std::string_view key) const = 0;
    virtual void remove(std::string_view key) = 0;

    // Bytes made ready ahead of time to be stored with setPreparedData, for a large value whose
    // storing should cost its setter little more than the write: whatever the storage needs
    // beyond the bytes (a settings file's escaped text of them) is made here. prepareData only
    // reads its argument, so it may run on any thread while others use these defaults.
    class PreparedData {
    public:
        virtual ~PreparedData() = default;
        virtual std::string_view bytes() const = 0;
    };
    virtual std::unique_ptr<PreparedData> prepareData(std::string bytes) const;
    // Stores what prepareData made as setData(key, prepared->bytes()) would.
    virtual void setPreparedData(std::string_view key, std::unique_ptr<PreparedData> prepared);

    // False when the last write did not reach the storage (a settings file that cannot be
    // written, or a disk without room for it); the values stay readable from memory, and every
    // later write tries again to store all of them, so a write that succeeds again has stored
    // whatever failed before.
    virtual bool lastWriteSucceeded() const { return true; }
    // Why the last write did not reach the storage, in words for a log line ("another program
    // held the settings file's lock …", the system's error text); empty when it did.
    virtual std::string lastWriteFailure() const { return {}; }
};

// Values in a settings file at a given path, in the INI form of QSettings. The file and its
// folders are created on the first write; every write reaches the file before the setter
// returns, so another instance on the same file sees it. A write replaces the whole file at
// once: a complete new file is written beside it, flushed to the disk and renamed over it, so
// a full disk or a crash leaves the old file whole. Before writing, a file changed by another
// writer since it was read is read again, and this instance's changes go over its values.
// A file that cannot be parsed is moved aside to "<name>.damaged" and replaced by one holding
// the values it still gave; `reportSetAside`, when given, gets a line that says so, for the
// log or the terminal: the file, the number and text of the first line that could not be read
// and where the original is kept. It is called while these defaults are locked, so it must
// not use them. A link is followed to the file it names. What is not a regular
// file (a FIFO, device, socket or folder, or a link to one) is never waited on: it reads as no
// values, and it is never replaced, so every write to it fails.
class SettingsFileUserDefaults final : public UserDefaults {
public:
    explicit SettingsFileUserDefaults(std::filesystem::path file,
                                      std::function<void(const std::string&)> reportSetAside = {});
    ~SettingsFileUserDefaults() override;
    SettingsFileUserDefaults(const SettingsFileUserDefaults&) = delete;
    SettingsFileUserDefaults& operator=(const SettingsFileUserDefaults&) = delete;

    const std::filesystem::path& file() const { return file_; }

    std::optional<std::string> data(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    std::optional<int64_t> integer(std::string_view key) const override;
    std::optional<std::string> string(std::string_view key) const override;

    void setData(std::string_view key, std::string_view bytes) override;
    void setBoolean(std::string_view key, bool value) override;
    void setInteger(std::string_view key, int64_t value) override;
    void setString(std::string_view key, std::string_view value) override;

    bool contains(std::string_view key) const override;
    void remove(std::string_view key) override;
    std::unique_ptr<PreparedData> prepareData(std::string bytes) const override;
    void setPreparedData(std::string_view key, std::unique_ptr<PreparedData> prepared) override;
    bool lastWriteSucceeded() const override;
    std::string lastWriteFailure() const override;

private:
    struct State;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::unique_ptr<State> state_;
};

// Values in memory only; for tests and for callers that must not touch the disk.
class InMemoryUserDefaults final : public UserDefaults {
public:
    std::optional<std::string> data(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    std::optional<int64_t> integer(std::string_view key) const override;
    std::optional<std::string> string(std::string_view key) const override;

    void setData(std::string_view key, std::string_view bytes) override;
    void setBoolean(std::string_view key, bool value) override;
    void setInteger(std::string_view key, int64_t value) override;
    void setString(std::string_view key, std::string_view value) override;

    bool contains(std::string_view key) const override;
    void remove(std::string_view key) override;

private:
    struct Bytes final {
        std::string value;
    };
    using Value = std::variant<Bytes, bool, int64_t, std::string>;

    template <typename T>
    std::optional<T> get(std::string_view key) const;
    void put(std::string_view key, Value value);

    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace tallio
