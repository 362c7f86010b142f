#include "platform/SystemLog.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace tallio {

namespace {

// One decoded UTF-8 sequence at the start of `text`: its code point and length; none when the
// bytes there are not a valid, shortest-form sequence.
struct Decoded final {
    char32_t codePoint;
    std::size_t length;
};

std::optional<Decoded> decodeUTF8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t codePoint = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{codePoint, length};
}

bool breaksALine(char32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::notice:
            return "notice";
        case LogLevel::warning:
            return "warning";
        case LogLevel::error:
            return "error";
        case LogLevel::fault:
            return "fault";
    }
    return "notice";
}

int logLevelPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return 7;
        case LogLevel::info:
            return 6;
        case LogLevel::notice:
            return 5;
        case LogLevel::warning:
            return 4;
        case LogLevel::error:
            return 3;
        case LogLevel::fault:
            return 2;
    }
    return 5;
}

JournalSystemLog::JournalSystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool JournalSystemLog::isEnabled(LogLevel level) const { return level != LogLevel::debug; }

void JournalSystemLog::write(LogLevel level, std::string_view message) {
    // Fields are handed over as whole buffers, so no text is ever read as a format.
    const std::string fields[] = {
        "MESSAGE=" + std::string(message),
        "PRIORITY=" + std::to_string(logLevelPriority(level)),
        "SUBSYSTEM=" + subsystem_,
        "CATEGORY=" + category_,
    };
    iovec vectors[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        vectors[i].iov_base = const_cast<char*>(fields[i].data());
        vectors[i].iov_len = fields[i].size();
    }
    sd_journal_sendv(vectors, static_cast<int>(std::size(vectors)));
}

StandardErrorSystemLog::StandardErrorSystemLog(std::string subsystem, std::string category, int fileDescriptor)
    : prefix_(subsystem + " [" + category + "] "), fileDescriptor_(fileDescriptor) {}

bool StandardErrorSystemLog::isEnabled(LogLevel level) const { return level != LogLevel::debug; }

void StandardErrorSystemLog::write(LogLevel level, std::string_view message) {
    std::string line = prefix_;
    line += logLevelName(level);
    line += ": ";
    line += message;
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(fileDescriptor_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere left to report it
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool InMemorySystemLog::isEnabled(LogLevel level) const {
    const std::lock_guard lock(mutex_);
    return (disabledLevels_ & (1u << static_cast<unsigned>(level))) == 0;
}

void InMemorySystemLog::write(LogLevel level, std::string_view message) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(Line{level, std::string(message)});
}

void InMemorySystemLog::setEnabled(LogLevel level, bool enabled) {
    const std::lock_guard lock(mutex_);
    const unsigned bit = 1u << static_cast<unsigned>(level);
    disabledLevels_ = enabled ? (disabledLevels_ & ~bit) : (disabledLevels_ | bit);
}

std::vector<InMemorySystemLog::Line> InMemorySystemLog::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> InMemorySystemLog::messages(LogLevel level) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const Line& line : lines_) {
        if (line.level == level) found.push_back(line.message);
    }
    return found;
}

void InMemorySystemLog::clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
}

bool isJournalSocket(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

std::unique_ptr<SystemLog> makeSystemLog(std::string subsystem, std::string category,
                                         const std::filesystem::path& journalSocket) {
    if (isJournalSocket(journalSocket)) {
        return std::make_unique<JournalSystemLog>(std::move(subsystem), std::move(category));
    }
    return std::make_unique<StandardErrorSystemLog>(std::move(subsystem), std::move(category));
}

std::string sanitizedLogText(std::string_view text, std::size_t limit) {
    std::string result;
    result.reserve(std::min(text.size(), limit * 4) + 4);
    std::size_t characters = 0;
    bool inBreak = false;
    while (!text.empty()) {
        const std::optional<Decoded> decoded = decodeUTF8(text);
        const std::size_t length = decoded ? decoded->length : 1;
        const bool isBreak = decoded && breaksALine(decoded->codePoint);
        if (!(isBreak && inBreak)) {
            if (characters == limit) {
                result += "…";
                return result;
            }
            ++characters;
            if (isBreak) {
                result += ' ';
            } else if (decoded) {
                result.append(text.substr(0, length));
            } else {
                result += "\xEF\xBF\xBD";  // U+FFFD
            }
        }
        inBreak = isBreak;
        text.remove_prefix(length);
    }
    return result;
}

}  // namespace tallio
