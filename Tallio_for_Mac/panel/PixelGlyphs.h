#pragma once

// The pixel glyph table shared by the panel's glyph views and the menu-bar image, and the
// one-colour provider logos drawn in the same style.

#include "model/UsageProviderKind.h"

#include <array>
#include <string_view>

namespace tallio {

// 14 rows of 14 cells, row 0 at the top; "#" is a filled cell.
using PixelGlyphRows = std::array<std::string_view, 14>;

struct PixelGlyphEntry final {
    std::string_view name;
    PixelGlyphRows rows;
};

// All 49 glyphs, in their table order; made once and never changed.
const std::array<PixelGlyphEntry, 49>& pixelGlyphTable();
// The rows of the glyph called `name`; none for a name the table does not hold.
const PixelGlyphRows* pixelGlyph(std::string_view name);

// The logo of a provider: its image name ("codex", "claudecode", ...) and its shape.
std::string_view providerLogoName(UsageProviderKind provider);
const PixelGlyphRows& providerLogo(UsageProviderKind provider);

}  // namespace tallio
