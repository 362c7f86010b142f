// One-colour logos of the providers, drawn for the panel in the style of its pixel glyphs.
#include "panel/PixelGlyphs.h"

#include <algorithm>

namespace tallio {
namespace {

// A terminal prompt in a frame.
constexpr PixelGlyphRows kCodex{
    "..............", ".############.", ".#..........#.", ".#.##.......#.", ".#..##......#.",
    ".#...##.....#.", ".#....##....#.", ".#...##.....#.", ".#..##......#.", ".#.##..####.#.",
    ".#..........#.", ".#..........#.", ".############.", "..............",
};
// A spark of eight rays.
constexpr PixelGlyphRows kClaudeCode{
    "..............", "......##......", "..#...##...#..", "...#..##..#...", "....#.##.#....",
    ".....####.....", ".############.", ".############.", ".....####.....", "....#.##.#....",
    "...#..##..#...", "..#...##...#..", "......##......", "..............",
};
// A pointer.
constexpr PixelGlyphRows kCursor{
    "..............", "..#...........", "..##..........", "..###.........", "..####........",
    "..#####.......", "..######......", "..#######.....", "..########....", "..#####.......",
    "..##.###......", "..#...###.....", ".......###....", "..............",
};
// A Z.
constexpr PixelGlyphRows kZai{
    "..............", "..............", "..##########..", "..##########..", ".........###..",
    "........###...", ".......###....", "......###.....", ".....###......", "....###.......",
    "...###........", "..##########..", "..##########..", "..............",
};
// A K.
constexpr PixelGlyphRows kKimi{
    "..............", "..###....###..", "..###...###...", "..###..###....", "..###.###.....",
    "..######......", "..#####.......", "..######......", "..###.###.....", "..###..###....",
    "..###...###...", "..###....###..", "..............", "..............",
};
// A ring crossed by a slash.
constexpr PixelGlyphRows kGrok{
    "..............", "...........##.", "..........##..", "....####.##...", "...##..###....",
    "..##...##.....", "..#...##...#..", "..#..##....#..", "..#.##.....#..", "...##.....##..",
    "..##.######...", ".##...........", "##............", "..............",
};
// Two routes joining.
constexpr PixelGlyphRows kOpenRouter{
    "..............", ".........##...", ".........###..", ".##########...", ".##......##...",
    ".##...........", ".##...........", "...........##.", "...........##.", "...##......##.",
    "..###########.", "...##.........", "..............", "..............",
};
// Goggles over a face.
constexpr PixelGlyphRows kCopilot{
    "..............", "...###..###...", "..#...##...#..", "..#.#.##.#.#..", "..#...##...#..",
    "...###..###...", ".#..........#.", ".#..##..##..#.", ".#..##..##..#.", ".#..........#.",
    "..##......##..", "....######....", "..............", "..............",
};

}  // namespace

const PixelGlyphRows* pixelGlyph(std::string_view name) {
    const auto& table = pixelGlyphTable();
    const auto found =
        std::find_if(table.begin(), table.end(), [name](const PixelGlyphEntry& entry) { return entry.name == name; });
    return found == table.end() ? nullptr : &found->rows;
}

std::string_view providerLogoName(UsageProviderKind provider) {
    switch (provider) {
        case UsageProviderKind::openAI:
            return "codex";
        case UsageProviderKind::anthropic:
            return "claudecode";
        case UsageProviderKind::cursor:
            return "cursor";
        case UsageProviderKind::zai:
            return "zai";
        case UsageProviderKind::kimi:
            return "kimi";
        case UsageProviderKind::grok:
            return "grok";
        case UsageProviderKind::openRouter:
            return "openrouter";
        case UsageProviderKind::copilot:
            return "copilot";
    }
    return "codex";
}

const PixelGlyphRows& providerLogo(UsageProviderKind provider) {
    switch (provider) {
        case UsageProviderKind::openAI:
            return kCodex;
        case UsageProviderKind::anthropic:
            return kClaudeCode;
        case UsageProviderKind::cursor:
            return kCursor;
        case UsageProviderKind::zai:
            return kZai;
        case UsageProviderKind::kimi:
            return kKimi;
        case UsageProviderKind::grok:
            return kGrok;
        case UsageProviderKind::openRouter:
            return kOpenRouter;
        case UsageProviderKind::copilot:
            return kCopilot;
    }
    return kCodex;
}

}  // namespace tallio
