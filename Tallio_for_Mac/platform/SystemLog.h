#pragma once

// The system log: one channel per subsystem and category, lines at a level.
//
// In production a channel writes to the systemd journal, with the subsystem and the
// category as the fields SUBSYSTEM and CATEGORY and the level as the PRIORITY; when no
// journal is reachable it writes one line per message to standard error instead. Tests use
// the in-memory channel and read the lines back.
//
// A caller builds a line only when its level is enabled:
//     if (log.isEnabled(LogLevel::info)) log.write(LogLevel::info, "Scan: " + summary);
// Text from outside the program (a provider's message) goes through sanitizedLogText first.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tallio {

enum class LogLevel { debug, info, notice, warning, error, fault };

// "debug", "info", "notice", "warning", "error", "fault"
std::string_view logLevelName(LogLevel level);
// The syslog priority of a level (7 debug, 6 info, 5 notice, 4 warning, 3 error, 2 fault).
int logLevelPriority(LogLevel level);

class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual bool isEnabled(LogLevel level) const = 0;
    // Writes one line; safe to call from any thread.
    virtual void write(LogLevel level, std::string_view message) = 0;
};

// Writes to the systemd journal through sd_journal_sendv. Debug lines are off.
class JournalSystemLog final : public SystemLog {
public:
    JournalSystemLog(std::string subsystem, std::string category);
    bool isEnabled(LogLevel level) const override;
    void write(LogLevel level, std::string_view message) override;

private:
    std::string subsystem_;
    std::string category_;
};

// Writes "<subsystem> [<category>] <level>: <message>" lines to a file descriptor (standard
// error in production), each with one write call. Debug lines are off.
class StandardErrorSystemLog final : public SystemLog {
public:
    StandardErrorSystemLog(std::string subsystem, std::string category, int fileDescriptor = 2);
    bool isEnabled(LogLevel level) const override;
    void write(LogLevel level, std::string_view message) override;

private:
    std::string prefix_;
    int fileDescriptor_;
};

// Keeps every line in memory; every level is on unless switched off.
class InMemorySystemLog final : public SystemLog {
public:
    struct Line final {
        LogLevel level;
        std::string message;
        friend bool operator==(const Line&, const Line&) = default;
    };

    bool isEnabled(LogLevel level) const override;
    void write(LogLevel level, std::string_view message) override;

    void setEnabled(LogLevel level, bool enabled);
    std::vector<Line> lines() const;
    // The messages written at `level`, in order.
    std::vector<std::string> messages(LogLevel level) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    unsigned disabledLevels_ = 0;
};

inline constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";

// Whether `path` is a socket. sd_journal_send reports success even when nothing listens,
// so the journal's presence is told by its socket.
bool isJournalSocket(const std::filesystem::path& path = kJournalSocketPath);

// The channel for `subsystem` and `category`: the journal when its socket exists, otherwise
// standard error.
std::unique_ptr<SystemLog> makeSystemLog(std::string subsystem, std::string category,
                                         const std::filesystem::path& journalSocket = kJournalSocketPath);

// Longest outside text, in characters, that a log line takes over.
inline constexpr std::size_t kLogTextLimit = 300;

// `text` made fit for one log line: every run of control characters (C0, DEL and C1; line
// breaks and tabs included) becomes one blank, bytes that are not UTF-8 become U+FFFD, and
// the text is cut to `limit` characters, ending in "…" when cut.
std::string sanitizedLogText(std::string_view text, std::size_t limit = kLogTextLimit);

}  // namespace tallio
