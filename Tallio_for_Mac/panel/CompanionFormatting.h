#pragma once

// Short display texts shared by the panel, the import summary and the provider clients.
// Pure functions; none of them needs Qt Gui.

#include <cstdint>
#include <string>
#include <string_view>

namespace tallio {

// A trailing "-" and eight numeric characters (a date stamp) removed; otherwise unchanged.
std::string strippingModelDateSuffix(std::string_view identifier);

// The display name of a model identifier: claude-sonnet-4-5-20250929 → "Claude Sonnet 4.5",
// gpt-5-codex → "GPT-5 Codex", o3 → "O3".
std::string formattedModelName(std::string_view identifier);

// 1,000,000 or more as "%.1fM", 1,000 or more as "%.1fk" (both with a point, whatever the
// locale), smaller counts in the current locale's integer format.
std::string formattedTokenCount(int64_t count);

}  // namespace tallio
