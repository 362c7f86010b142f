#include "platform/UserDefaults.h"

#include <QByteArray>
#include <QDir>
#include <QEvent>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tallio {

namespace {

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// QSettings reads "/" and "\\" in a key as group separators (so removing "a" also removes
// "a/b", and "/a" is "a") and removing the empty key clears every value. Keys here are
// opaque, so those characters, and "%" to keep the mapping one-to-one, are percent-escaped;
// the empty key becomes a lone "%", which no escaped key can be. Other keys are unchanged.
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

}  // namespace

namespace {

// QSettings saves pending changes again from an event it posts to itself, on the thread that
// made it; that save must not overlap a write from another thread, so it takes the lock too.
class GuardedSettings final : public QSettings {
public:
    GuardedSettings(const QString& file, std::mutex& mutex) : QSettings(file, QSettings::IniFormat), mutex_(mutex) {}

protected:
    bool event(QEvent* event) override {
        std::lock_guard lock(mutex_);
        return QSettings::event(event);
    }

private:
    std::mutex& mutex_;
};

}  // namespace

struct SettingsFileUserDefaults::Settings final {
    Settings(const std::filesystem::path& file, std::mutex& mutex)
        : settings(QString::fromStdString(file.string()), mutex) {}

    QVariant read(std::string_view key) const { return settings.value(settingsKey(key)); }

    void write(std::string_view key, const QVariant& value) {
        settings.setValue(settingsKey(key), value);
        settings.sync();
    }

    GuardedSettings settings;
};

SettingsFileUserDefaults::SettingsFileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.has_parent_path()) {
        QDir().mkpath(QString::fromStdString(file_.parent_path().string()));
    }
    settings_ = std::make_unique<Settings>(file_, mutex_);
    // QSettings may parse the file only on first use; the status tells whether it was whole after that.
    settings_->settings.allKeys();
    if (settings_->settings.status() == QSettings::FormatError) replaceDamagedFile();
}

// QSettings never writes over a file it could not parse, so one damaged file would keep every
// later value in memory only. The damaged file is kept beside as "<name>.damaged" for whoever
// wants to look at it, and a fresh file starts with the values that could still be read.
void SettingsFileUserDefaults::replaceDamagedFile() {
    std::vector<std::pair<QString, QVariant>> readable;
    for (const QString& key : settings_->settings.allKeys()) readable.emplace_back(key, settings_->settings.value(key));
    settings_.reset();

    std::error_code error;
    std::filesystem::rename(file_, std::filesystem::path(file_.string() + ".damaged"), error);
    settings_ = std::make_unique<Settings>(file_, mutex_);
    if (error) return;  // it could not be moved: it stays in use as well as it reads
    for (const auto& [key, value] : readable) settings_->settings.setValue(key, value);
    settings_->settings.sync();
}

SettingsFileUserDefaults::~SettingsFileUserDefaults() = default;

std::optional<std::string> SettingsFileUserDefaults::data(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return readData(settings_->read(key));
}

std::optional<bool> SettingsFileUserDefaults::boolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return readBoolean(settings_->read(key));
}

std::optional<int64_t> SettingsFileUserDefaults::integer(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return readInteger(settings_->read(key));
}

std::optional<std::string> SettingsFileUserDefaults::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return readString(settings_->read(key));
}

void SettingsFileUserDefaults::setData(std::string_view key, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    settings_->write(key, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

void SettingsFileUserDefaults::setBoolean(std::string_view key, bool value) {
    std::lock_guard lock(mutex_);
    settings_->write(key, value);
}

void SettingsFileUserDefaults::setInteger(std::string_view key, int64_t value) {
    std::lock_guard lock(mutex_);
    settings_->write(key, static_cast<qlonglong>(value));
}

void SettingsFileUserDefaults::setString(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    settings_->write(key, qText(value));
}

bool SettingsFileUserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return settings_->settings.contains(settingsKey(key));
}

void SettingsFileUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    settings_->settings.remove(settingsKey(key));
    settings_->settings.sync();
}

bool SettingsFileUserDefaults::lastWriteSucceeded() const {
    std::lock_guard lock(mutex_);
    return settings_->settings.status() == QSettings::NoError;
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
