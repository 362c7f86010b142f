#pragma once

// Opening the application at login, over an XDG autostart entry.
//
// The entry is "<application id>.desktop" in the autostart folder of the user's config folder
// ($XDG_CONFIG_HOME/autostart, normally ~/.config/autostart). It counts as enabled when the
// entry in effect (the user's, else a system one of the same name under $XDG_CONFIG_DIRS)
// exists and neither says Hidden=true nor X-GNOME-Autostart-enabled=false.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallio {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

// A register or unregister that failed; what() is the description shown to the user.
class LoginItemError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    // Both throw LoginItemError.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

class XdgAutostartLoginItem final : public LoginItemService {
public:
    // `executable`: the absolute path that the entry starts. The folders are looked up at
    // every call, so they follow the environment.
    XdgAutostartLoginItem(std::string applicationID, std::string applicationName, std::filesystem::path executable);

    // A user entry that is not a regular file (a FIFO, a device) is never waited on: it reads
    // as not registered.
    LoginItemStatus status() const override;
    // Writes the user's entry atomically (replacing one that was hidden or disabled); an entry
    // that is not a regular file (or a link to one) is left alone, and that is an error.
    void registerItem() override;
    // Removes the user's entry; when a system entry of the same name exists, writes a user
    // entry with Hidden=true instead, which overrides it.
    void unregisterItem() override;

    // The user's entry file.
    std::filesystem::path userEntry() const;

    // The Exec value that starts `executable` with no arguments, quoted and escaped as the
    // desktop entry format requires.
    static std::string execValue(const std::filesystem::path& executable);

private:
    std::vector<std::filesystem::path> systemEntries() const;
    void writeUserEntry(const std::string& contents) const;

    std::string applicationID_;
    std::string applicationName_;
    std::filesystem::path executable_;
};

}  // namespace tallio
