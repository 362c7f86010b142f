#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallio {

// A 128-bit identifier. Its text form is 36 characters, upper-case hexadecimal in the
// groups 8-4-4-4-12; reading accepts either letter case.
class UUID final {
public:
    UUID() = default;
    explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A new random (version 4) identifier.
    static UUID random();
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;  // upper case
    std::string lowercaseString() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace tallio

template <>
struct std::hash<tallio::UUID> {
    size_t operator()(const tallio::UUID& id) const noexcept {
        size_t h = 1469598103934665603ull;
        for (uint8_t b : id.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
