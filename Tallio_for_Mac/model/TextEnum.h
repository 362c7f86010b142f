#pragma once

// Enumerations whose values are texts. The text, never the position, is what is stored,
// sent and hashed. An enumeration opts in by specialising TextEnumTraits:
//
//     template <>
//     struct TextEnumTraits<Colour> {
//         static constexpr std::string_view typeName = "Colour";
//         static constexpr std::array cases{TextCase<Colour>{Colour::red, "red"}, ...};
//         // Optional: any other JSON string decodes as this case instead of failing.
//         static constexpr Colour unknownTextDecodesAs = Colour::red;
//     };
//     template <>
//     struct std::hash<Colour> : tallio::TextEnumHash<Colour> {};
//
// `cases` lists the cases in declaration order; allCases() yields them in that order.

#include "model/Coding.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tallio {

template <typename E>
struct TextCase final {
    E value;
    std::string_view text;
};

template <typename E>
struct TextEnumTraits;

template <typename E>
concept TextEnum = std::is_enum_v<E> && requires {
    TextEnumTraits<E>::cases;
};

// The text of a case.
template <TextEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& c : TextEnumTraits<E>::cases) {
        if (c.value == value) return c.text;
    }
    return {};
}

// The case whose text equals `text` exactly (same characters and capitals, nothing
// trimmed); none for any other text.
template <TextEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& c : TextEnumTraits<E>::cases) {
        if (c.text == text) return c.value;
    }
    return std::nullopt;
}

template <TextEnum E>
constexpr auto allCases() {
    constexpr auto& cases = TextEnumTraits<E>::cases;
    std::array<E, cases.size()> values{};
    for (size_t i = 0; i < cases.size(); ++i) values[i] = cases[i].value;
    return values;
}

// The coded form is a JSON string holding the text.
template <TextEnum E>
struct JsonCoding<E> {
    static E decode(const JsonDecoder& d) {
        const std::string text = d.decode<std::string>();
        if (const auto value = fromRawValue<E>(text)) return *value;
        if constexpr (requires { TextEnumTraits<E>::unknownTextDecodesAs; }) {
            return TextEnumTraits<E>::unknownTextDecodesAs;
        } else {
            d.dataCorrupted("Cannot initialize " + std::string(TextEnumTraits<E>::typeName) +
                            " from invalid String value " + text);
        }
    }
    static Json encode(E value, const CodingPath& = {}) { return Json(std::string(rawValue(value))); }
};

template <TextEnum E>
struct TextEnumHash {
    size_t operator()(E value) const noexcept { return std::hash<std::string_view>()(rawValue(value)); }
};

}  // namespace tallio
