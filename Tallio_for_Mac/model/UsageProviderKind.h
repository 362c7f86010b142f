#pragma once

// The standard headers come first: Qt's moc, which reads this header for the panel's widgets,
// fails to parse <concepts> when the JSON library's headers pulled it in before them.
// clang-format off
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/Coding.h"
// clang-format on

namespace tallio {

// The API providers whose accounts the system follows. The text, never the position,
// is what is stored, sent and used in keys.
enum class UsageProviderKind { openAI, anthropic, cursor, zai, kimi, grok, openRouter, copilot };

inline constexpr std::array<UsageProviderKind, 8> allUsageProviderKinds{
    UsageProviderKind::openAI, UsageProviderKind::anthropic, UsageProviderKind::cursor,     UsageProviderKind::zai,
    UsageProviderKind::kimi,   UsageProviderKind::grok,      UsageProviderKind::openRouter, UsageProviderKind::copilot};

std::string_view rawValue(UsageProviderKind kind);
// The kind whose text equals `text` exactly; none for any other text.
std::optional<UsageProviderKind> usageProviderKindFromRawValue(std::string_view text);

template <>
struct JsonCoding<UsageProviderKind> {
    static UsageProviderKind decode(const JsonDecoder& d);
    static Json encode(UsageProviderKind kind, const CodingPath& = {}) { return Json(std::string(rawValue(kind))); }
};

}  // namespace tallio

template <>
struct std::hash<tallio::UsageProviderKind> {
    size_t operator()(tallio::UsageProviderKind kind) const noexcept {
        return std::hash<std::string_view>()(tallio::rawValue(kind));
    }
};
