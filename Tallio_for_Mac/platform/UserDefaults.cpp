#include "platform/UserDefaults.h"

#include "platform/RegularFile.h"
#include "platform/SettingsFileText.h"
#include "platform/SystemLog.h"

#include <QByteArray>
#include <QLockFile>
#include <QString>
#include <QVariant>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tallio {

namespace {

// Bytes as they are, for storage that needs nothing more.
class PlainPreparedData final : public UserDefaults::PreparedData {
public:
    explicit PlainPreparedData(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string_view bytes() const override { return bytes_; }

private:
    std::string bytes_;
};

// Bytes with the settings file's text of them.
class SettingsFilePreparedData final : public UserDefaults::PreparedData {
public:
    explicit SettingsFilePreparedData(std::string bytes) : bytes_(bytes.data(), static_cast<qsizetype>(bytes.size())) {
        bytes.clear();
        bytes.shrink_to_fit();
        value_ = settingsFileValue(bytes_);
    }
    std::string_view bytes() const override { return {bytes_.constData(), static_cast<size_t>(bytes_.size())}; }
    SettingsFileValue take() { return std::move(value_); }

private:
    QByteArray bytes_;
    SettingsFileValue value_;
};

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Keys are escaped as QSettings, which wrote these files before, needed them: it read "/" and
// "\\" in a key as group separators (so removing "a" also removed "a/b", and "/a" was "a") and
// removing the empty key cleared every value. Keys here are opaque, so those characters, and
// "%" to keep the mapping one-to-one, are percent-escaped; the empty key becomes a lone "%",
// which no escaped key can be. Other keys are unchanged, and files written before read the same.
QString settingsKey(std::string_view key) {
    if (key.empty()) return QStringLiteral("%");
    std::string escaped;
    escaped.reserve(key.size());
    for (const char c : key) {
        if (c == '%') {
            escaped += "%25";
        } else if (c == '/') {
            escaped += "%2F";
        } else if (c == '\\') {
            escaped += "%5C";
        } else {
            escaped += c;
        }
    }
    return qText(escaped);
}

// A value written by this process is cached with its own type, while the same value read
// back from the file is a text (INI keeps no types except for bytes). The readers below
// accept both forms so a value reads the same before and after a restart.

std::optional<int64_t> parseInteger(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    int64_t value = 0;
    const char* end = utf8.constData() + utf8.size();
    auto [ptr, error] = std::from_chars(utf8.constData(), end, value);
    if (error != std::errc() || ptr != end || utf8.isEmpty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> readBoolean(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::LongLong:
        case QMetaType::Int:
            return value.toLongLong() != 0;
        case QMetaType::QString: {
            const QString text = value.toString();
            if (text == QLatin1String("true")) return true;
            if (text == QLatin1String("false")) return false;
            if (auto number = parseInteger(text)) return *number != 0;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

std::optional<int64_t> readInteger(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::LongLong:
        case QMetaType::Int:
            return value.toLongLong();
        case QMetaType::Bool:
            return value.toBool() ? 1 : 0;
        case QMetaType::QString: {
            const QString text = value.toString();
            if (text == QLatin1String("true")) return 1;
            if (text == QLatin1String("false")) return 0;
            return parseInteger(text);
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::string> readString(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::QString:
            return value.toString().toStdString();
        case QMetaType::Bool:
            return std::string(value.toBool() ? "true" : "false");
        case QMetaType::LongLong:
        case QMetaType::Int:
            return std::to_string(value.toLongLong());
        default:
            return std::nullopt;
    }
}

std::optional<std::string> readData(const QVariant& value) {
    if (value.typeId() != QMetaType::QByteArray) {
        return std::nullopt;
    }
    const QByteArray bytes = value.toByteArray();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// What tells the user that `file` was set aside as `kept`: with the line that could not be
// read, whose value the settings go on without (an API token, say).
std::string setAsideLine(const std::filesystem::path& file, const UnreadSettingsLine& line,
                         const std::filesystem::path& kept) {
    return "The settings file " + file.string() + " could not be read at line " + std::to_string(line.number) + " (\"" +
           sanitizedLogText(line.text) + "\"); it was kept aside as " + kept.string() +
           ", and the settings go on with the values of the other lines.";
}

}  // namespace

// The file's values as last read or written, with this instance's changes over them.
struct SettingsFileUserDefaults::State final {
    SettingsFileValues values;
    // Changes not yet in the file (none: removed), kept until a write stores them.
    std::map<QString, std::optional<SettingsFileValue>> unsaved;
    // The file as last read or written; none when there was no file.
    std::optional<FileVersion> version;
    bool lastWriteSucceeded = true;
    // Why the last write failed; empty after one that succeeded.
    std::string lastWriteFailure;
    // Gets the line that says a file was set aside; may be empty.
    std::function<void(const std::string&)> reportSetAside;

    // Takes the file's contents as the values under the unsaved changes. A file that cannot
    // be parsed is moved aside to "<name>.damaged" for whoever wants to look at it, rather than
    // written over, and the values it still gave count as unsaved, for a fresh file.
    void adopt(const std::filesystem::path& file, const RegularFileRead& read) {
        values.clear();
        version.reset();
        if (read.outcome == RegularFileRead::Outcome::read) {
            ParsedSettingsFile parsed = parseSettingsFileText(read.contents);
            values = std::move(parsed.values);
            version = read.version;
            if (parsed.firstUnreadLine) {
                const std::filesystem::path kept = file.string() + ".damaged";
                std::error_code error;
                std::filesystem::rename(file, kept, error);
                if (!error) {
                    version.reset();
                    for (const auto& [key, value] : values) unsaved.try_emplace(key, value);
                    if (reportSetAside) reportSetAside(setAsideLine(file, *parsed.firstUnreadLine, kept));
                }
            }
        }
        for (const auto& [key, change] : unsaved) {
            if (change) {
                values.insert_or_assign(key, *change);
            } else {
                values.erase(key);
            }
        }
    }

    // Writes every value to the file, over what another writer saved meanwhile; false when it
    // could not be written, or the file there cannot be read (it would be lost), with the
    // reason in lastWriteFailure.
    bool save(const std::filesystem::path& file) {
        lastWriteFailure = writeFailure(file);
        return lastWriteFailure.empty();
    }

    // What save() does; the reason it failed, empty when it wrote the file.
    std::string writeFailure(const std::filesystem::path& file) {
        // Another instance on the same file (or a QSettings, as earlier versions) writes under
        // the same lock, so neither writes over what the other saved meanwhile.
        const std::string lockPath = file.string() + ".lock";
        QLockFile lock(QString::fromStdString(lockPath));
        if (!lock.tryLock(lockWait)) {
            if (lock.error() == QLockFile::LockFailedError) {
                return "another program held the settings file's lock " + lockPath + " for " +
                       std::to_string(lockWait / 1000) + " s";
            }
            return "the settings file's lock " + lockPath + " could not be made: " + folderProblem(file);
        }
        const RegularFileState state = regularFileState(file);
        if (state.unreadable) return file.string() + " is not a regular file";
        if (state.version != version) {
            const RegularFileRead read = readRegularFile(file);
            if (read.outcome == RegularFileRead::Outcome::unreadable) return file.string() + " could not be read";
            adopt(file, read);
        }
        std::string failure;
        const std::optional<FileVersion> written = replaceRegularFile(file, settingsFileText(values), &failure);
        if (!written) return file.string() + " could not be written: " + failure;
        version = written;
        unsaved.clear();
        return {};
    }

    void change(const std::filesystem::path& file, std::string_view key, std::optional<QVariant> value) {
        if (value) {
            change(file, key, settingsFileValue(std::move(*value)));
            return;
        }
        const QString fileKey = settingsKey(key);
        if (values.erase(fileKey) == 0 && unsaved.find(fileKey) == unsaved.end()) return;  // nothing changes
        unsaved.insert_or_assign(fileKey, std::nullopt);
        lastWriteSucceeded = save(file);
    }

    // Sets a value whose file text is already made.
    void change(const std::filesystem::path& file, std::string_view key, SettingsFileValue stored) {
        const QString fileKey = settingsKey(key);
        values.insert_or_assign(fileKey, stored);
        unsaved.insert_or_assign(fileKey, std::move(stored));
        lastWriteSucceeded = save(file);
    }

    QVariant read(std::string_view key) const {
        const auto found = values.find(settingsKey(key));
        return found == values.end() ? QVariant() : found->second.value;
    }

    // Why nothing can be made beside `file`: QLockFile does not say.
    static std::string folderProblem(const std::filesystem::path& file) {
        const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
        struct stat attributes {};
        if (::stat(folder.c_str(), &attributes) != 0) return std::strerror(errno);
        if (!S_ISDIR(attributes.st_mode)) return std::strerror(ENOTDIR);
        if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
        return "its folder refused it";
    }

    // A writer that dies holding the lock leaves it behind; QLockFile takes it over once its
    // process is gone. One that lives and holds it this long counts as a failed write.
    static constexpr int lockWait = 10000;  // ms
};

SettingsFileUserDefaults::SettingsFileUserDefaults(std::filesystem::path file,
                                                   std::function<void(const std::string&)> reportSetAside)
    : file_(std::move(file)), state_(std::make_unique<State>()) {
    state_->reportSetAside = std::move(reportSetAside);
    std::error_code error;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), error);
    state_->adopt(file_, readRegularFile(file_));
    if (!state_->unsaved.empty()) state_->lastWriteSucceeded = state_->save(file_);
}

SettingsFileUserDefaults::~SettingsFileUserDefaults() = default;

std::optional<std::string> SettingsFileUserDefaults::data(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return readData(state_->read(key));
}

std::optional<bool> SettingsFileUserDefaults::boolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return readBoolean(state_->read(key));
}

std::optional<int64_t> SettingsFileUserDefaults::integer(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return readInteger(state_->read(key));
}

std::optional<std::string> SettingsFileUserDefaults::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return readString(state_->read(key));
}

void SettingsFileUserDefaults::setData(std::string_view key, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    state_->change(file_, key, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::unique_ptr<UserDefaults::PreparedData> SettingsFileUserDefaults::prepareData(std::string bytes) const {
    return std::make_unique<SettingsFilePreparedData>(std::move(bytes));
}

void SettingsFileUserDefaults::setPreparedData(std::string_view key, std::unique_ptr<PreparedData> prepared) {
    auto* own = dynamic_cast<SettingsFilePreparedData*>(prepared.get());
    if (own == nullptr) {
        setData(key, prepared->bytes());
        return;
    }
    std::lock_guard lock(mutex_);
    state_->change(file_, key, own->take());
}

void SettingsFileUserDefaults::setBoolean(std::string_view key, bool value) {
    std::lock_guard lock(mutex_);
    state_->change(file_, key, value);
}

void SettingsFileUserDefaults::setInteger(std::string_view key, int64_t value) {
    std::lock_guard lock(mutex_);
    state_->change(file_, key, static_cast<qlonglong>(value));
}

void SettingsFileUserDefaults::setString(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    state_->change(file_, key, qText(value));
}

bool SettingsFileUserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return state_->values.find(settingsKey(key)) != state_->values.end();
}

void SettingsFileUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    state_->change(file_, key, std::nullopt);
}

bool SettingsFileUserDefaults::lastWriteSucceeded() const {
    std::lock_guard lock(mutex_);
    return state_->lastWriteSucceeded;
}

std::string SettingsFileUserDefaults::lastWriteFailure() const {
    std::lock_guard lock(mutex_);
    return state_->lastWriteFailure;
}

// In memory the value keeps its type, and reads convert the same way as for the file.

template <typename T>
std::optional<T> InMemoryUserDefaults::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    QVariant value = std::visit(
        [](const auto& held) -> QVariant {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, Bytes>) {
                return QByteArray(held.value.data(), static_cast<qsizetype>(held.value.size()));
            } else if constexpr (std::is_same_v<Held, bool>) {
                return held;
            } else if constexpr (std::is_same_v<Held, int64_t>) {
                return static_cast<qlonglong>(held);
            } else {
                return QString::fromStdString(held);
            }
        },
        found->second);
    if constexpr (std::is_same_v<T, bool>) {
        return readBoolean(value);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return readInteger(value);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        auto bytes = readData(value);
        return bytes ? std::optional<Bytes>(Bytes{std::move(*bytes)}) : std::nullopt;
    } else {
        return readString(value);
    }
}

std::unique_ptr<UserDefaults::PreparedData> UserDefaults::prepareData(std::string bytes) const {
    return std::make_unique<PlainPreparedData>(std::move(bytes));
}

void UserDefaults::setPreparedData(std::string_view key, std::unique_ptr<PreparedData> prepared) {
    setData(key, prepared->bytes());
}

void InMemoryUserDefaults::put(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

std::optional<std::string> InMemoryUserDefaults::data(std::string_view key) const {
    auto bytes = get<Bytes>(key);
    return bytes ? std::optional<std::string>(std::move(bytes->value)) : std::nullopt;
}
std::optional<bool> InMemoryUserDefaults::boolean(std::string_view key) const { return get<bool>(key); }
std::optional<int64_t> InMemoryUserDefaults::integer(std::string_view key) const { return get<int64_t>(key); }
std::optional<std::string> InMemoryUserDefaults::string(std::string_view key) const { return get<std::string>(key); }

void InMemoryUserDefaults::setData(std::string_view key, std::string_view bytes) {
    put(key, Bytes{std::string(bytes)});
}
void InMemoryUserDefaults::setBoolean(std::string_view key, bool value) { put(key, value); }
void InMemoryUserDefaults::setInteger(std::string_view key, int64_t value) { put(key, value); }
void InMemoryUserDefaults::setString(std::string_view key, std::string_view value) { put(key, std::string(value)); }

bool InMemoryUserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.find(key) != values_.end();
}

void InMemoryUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found != values_.end()) {
        values_.erase(found);
    }
}

}  // namespace tallio
