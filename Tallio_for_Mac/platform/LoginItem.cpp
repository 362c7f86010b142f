#include "platform/LoginItem.h"

#include "platform/RegularFile.h"

#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

namespace tallio {

namespace {

namespace fs = std::filesystem;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Whether the desktop entry at `path` starts the application at login; none when the file
// cannot be read, or is not a regular file (never waited on, as a FIFO would be).
std::optional<bool> entryEnables(const fs::path& path) {
    const RegularFileRead read = readRegularFile(path);
    if (read.outcome != RegularFileRead::Outcome::read) return std::nullopt;
    bool inMainGroup = false;
    bool enabled = true;
    std::istringstream in(read.contents);
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            inMainGroup = text == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trimmed(text.substr(0, equals));
        const std::string_view value = trimmed(text.substr(equals + 1));
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            enabled = false;
        }
    }
    return enabled;
}

// A value of the desktop entry format's string type.
std::string escapedValue(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

fs::path autostartFolder(const QString& configFolder) { return fs::path(configFolder.toStdString()) / "autostart"; }

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::string applicationID, std::string applicationName,
                                             fs::path executable)
    : applicationID_(std::move(applicationID)),
      applicationName_(std::move(applicationName)),
      executable_(std::move(executable)) {}

fs::path XdgAutostartLoginItem::userEntry() const {
    return autostartFolder(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)) /
           (applicationID_ + ".desktop");
}

std::vector<fs::path> XdgAutostartLoginItem::systemEntries() const {
    // The first location is the user's own folder.
    QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    if (!folders.isEmpty()) folders.removeFirst();
    std::vector<fs::path> entries;
    for (const QString& folder : folders) {
        const fs::path entry = autostartFolder(folder) / (applicationID_ + ".desktop");
        std::error_code error;
        if (fs::is_regular_file(entry, error)) entries.push_back(entry);
    }
    return entries;
}

LoginItemStatus XdgAutostartLoginItem::status() const {
    std::error_code error;
    const fs::path user = userEntry();
    std::optional<bool> enables;
    if (fs::exists(user, error)) {
        enables = entryEnables(user);
    } else if (const auto system = systemEntries(); !system.empty()) {
        enables = entryEnables(system.front());
    }
    return enables.value_or(false) ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

std::string XdgAutostartLoginItem::execValue(const fs::path& executable) {
    const std::string path = executable.string();
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool needsQuotes = path.find_first_of(reserved) != std::string::npos;
    std::string argument;
    if (needsQuotes) argument += '"';
    for (const char c : path) {
        if (c == '%') {
            argument += "%%";
            continue;
        }
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        argument += c;
    }
    if (needsQuotes) argument += '"';
    return escapedValue(argument);
}

void XdgAutostartLoginItem::writeUserEntry(const std::string& contents) const {
    const fs::path entry = userEntry();
    std::error_code error;
    fs::create_directories(entry.parent_path(), error);
    if (error) {
        throw LoginItemError("The autostart folder could not be created: " + error.message());
    }
    // Replaced whole, and only when it is a regular file (or missing): never a FIFO or a
    // device that a link there names.
    std::string failure;
    if (!replaceRegularFile(entry, contents, &failure)) {
        throw LoginItemError("The autostart entry could not be written: " + failure);
    }
}

void XdgAutostartLoginItem::registerItem() {
    std::ostringstream contents;
    contents << "[Desktop Entry]\n"
             << "Type=Application\n"
             << "Name=" << escapedValue(applicationName_) << "\n"
             << "Exec=" << execValue(executable_) << "\n";
    writeUserEntry(contents.str());
}

void XdgAutostartLoginItem::unregisterItem() {
    if (!systemEntries().empty()) {
        writeUserEntry("[Desktop Entry]\nType=Application\nName=" + escapedValue(applicationName_) + "\nHidden=true\n");
        return;
    }
    std::error_code error;
    fs::remove(userEntry(), error);
    if (error) throw LoginItemError("The autostart entry could not be removed: " + error.message());
}

}  // namespace tallio
