// What the benchmark programs share in reading their command lines: "--flag value" pairs and
// whole numbers.
#pragma once

#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tallio::bench {

// Hands each "--flag value" pair of the command line to `take(flag, value)`; a flag without its
// value is refused.
template <typename Take>
void forEachOption(int argc, char** argv, Take take) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + flag);
        take(flag, std::string(argv[++i]));
    }
}

// `text` as a whole decimal number, none when it is anything else.
template <typename Integer>
std::optional<Integer> wholeNumber(std::string_view text) {
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tallio::bench
