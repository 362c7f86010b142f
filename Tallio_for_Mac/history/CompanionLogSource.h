#pragma once

// The local coding agents whose session logs are imported, and where their logs live.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace tallio {

enum class CompanionLogSource { claude, codex };

inline constexpr std::array<CompanionLogSource, 2> allCompanionLogSources{CompanionLogSource::claude,
                                                                          CompanionLogSource::codex};

std::string_view rawValue(CompanionLogSource source);
std::optional<CompanionLogSource> companionLogSourceFromRawValue(std::string_view text);

// Log folders per source, the sources in case order.
using CompanionLogFolders = std::map<CompanionLogSource, std::vector<std::filesystem::path>>;

// The source's candidate log folders under `home`, in their fixed order.
std::vector<std::filesystem::path> folders(CompanionLogSource source, const std::filesystem::path& home);

// The candidate folders that exist and are folders (a plain file does not count), per source
// in case order; a source without any has no entry.
CompanionLogFolders existingFolders(const std::filesystem::path& home);

}  // namespace tallio
