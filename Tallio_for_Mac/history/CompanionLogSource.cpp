#include "history/CompanionLogSource.h"

#include <system_error>

namespace tallio {

std::string_view rawValue(CompanionLogSource source) {
    switch (source) {
        case CompanionLogSource::claude:
            return "claude";
        case CompanionLogSource::codex:
            return "codex";
    }
    return "claude";
}

std::optional<CompanionLogSource> companionLogSourceFromRawValue(std::string_view text) {
    for (CompanionLogSource source : allCompanionLogSources) {
        if (rawValue(source) == text) return source;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> folders(CompanionLogSource source, const std::filesystem::path& home) {
    switch (source) {
        case CompanionLogSource::claude:
            return {home / ".claude/projects", home / ".config/claude/projects"};
        case CompanionLogSource::codex:
            return {home / ".codex/sessions", home / ".codex/archived_sessions"};
    }
    return {};
}

CompanionLogFolders existingFolders(const std::filesystem::path& home) {
    CompanionLogFolders result;
    for (CompanionLogSource source : allCompanionLogSources) {
        std::vector<std::filesystem::path> kept;
        for (const auto& folder : folders(source, home)) {
            std::error_code error;
            if (std::filesystem::is_directory(folder, error)) kept.push_back(folder);
        }
        if (!kept.empty()) result.emplace(source, std::move(kept));
    }
    return result;
}

}  // namespace tallio
