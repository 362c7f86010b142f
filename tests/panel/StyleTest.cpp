/*
 * Tests for the panel's styling and pixel drawing: palette colors per appearance, level and
 * provider hues, fonts, the 14 x 14 glyph table, the ring, bar, sticker, surface, button and
 * toggle widgets, and the menu bar icon. Each test either renders a widget with renderWidget or
 * runs a painter callback through renderAt2x. It then reads colors back with sample at fractional
 * point coordinates, or with pixelColor in the icon tests, and compares them with sameColor.
 * Widgets get their appearance from setPanelAppearance on themselves or an ancestor before they
 * are rendered, and a later call changes what the next render shows.
 */
#include "panel/MenuBarImage.h"
#include "panel/PanelStyle.h"
#include "panel/PixelGlyphs.h"
#include "panel/PixelPrimitives.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "PanelRendering.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace tallio {
namespace {

using test::renderAt2x;
using test::renderWidget;
using test::sameColor;
using test::sample;

// The light panelInk value from the table below; glyphs, frames, borders and shadows are expected
// in this ink.
const QColor kInk(20, 17, 17);

TEST(StyleTest, PaletteAndHues) {
    struct Case {
        PanelColor color;
        QColor light;
        QColor dark;
    } cases[] = {
        {PanelColor::panelInk, QColor(20, 17, 17), QColor(255, 250, 239)},
        {PanelColor::panelInkFixed, QColor(20, 17, 17), QColor(20, 17, 17)},
        {PanelColor::panelInkSecondary, QColor(20, 17, 17, 158), QColor(255, 250, 239, 163)},
        {PanelColor::panelBackground, QColor(255, 250, 239), QColor(20, 17, 17)},
        {PanelColor::panelCard, QColor(255, 255, 255), QColor(35, 31, 30)},
        {PanelColor::panelHairline, QColor(20, 17, 17, 36), QColor(255, 250, 239, 41)},
        {PanelColor::panelAccentWash, QColor(175, 219, 252), QColor(59, 110, 150)},
        {PanelColor::panelNegative, QColor(204, 56, 43), QColor(255, 133, 117)},
        {PanelColor::panelSage, QColor(157, 202, 170), QColor(157, 202, 170)},
    };
    for (const Case& c : cases) {
        // The tolerance of 1 is needed because resolved channels can be fractional: the light wash
        // is checked below at 175.35 red where the table says 175.
        EXPECT_TRUE(sameColor(resolvedColor(c.color, PanelAppearance::light), c.light, 1)) << static_cast<int>(c.color);
        EXPECT_TRUE(sameColor(resolvedColor(c.color, PanelAppearance::dark), c.dark, 1)) << static_cast<int>(c.color);
    }
    const QColor wash = resolvedColor(PanelColor::panelAccentWash, PanelAppearance::light);
    EXPECT_NEAR(wash.redF() * 255, 175.35, 0.01);
    EXPECT_NEAR(wash.blueF() * 255, 251.85, 0.01);

    // 0.1 is still coral while 0.1000001 is amber, so coral includes its upper bound. Out-of-range
    // input is not rejected: NaN and anything above 1 give green, and negative shares give coral.
    const std::pair<double, PanelColor> levels[] = {
        {0, PanelColor::panelCoral},   {0.1, PanelColor::panelCoral}, {0.1000001, PanelColor::panelAmber},
        {0.4, PanelColor::panelAmber}, {0.8, PanelColor::panelCyan},  {0.81, PanelColor::panelGreen},
        {1, PanelColor::panelGreen},   {1.5, PanelColor::panelGreen}, {NAN, PanelColor::panelGreen},
        {-1, PanelColor::panelCoral},
    };
    for (const auto& [share, color] : levels) EXPECT_EQ(levelColor(share), color) << share;
    EXPECT_EQ(providerColor(UsageProviderKind::anthropic), PanelColor::panelOrange);
    EXPECT_EQ(providerColor(UsageProviderKind::copilot), PanelColor::panelCoral);

    const QColor red(255, 0, 0, 100);
    const QColor blue(0, 0, 255);
    // At weight 1 the result is the first color but opaque, so red's alpha of 100 is not carried
    // over; weight 0 gives the second color.
    EXPECT_EQ(mixedColor(red, blue, 1), QColor(255, 0, 0));
    EXPECT_EQ(mixedColor(red, blue, 0), QColor(0, 0, 255));
    // The dark value comes first in the argument list and the light value second.
    EXPECT_EQ(appearanceColor(PanelAppearance::dark, red, blue), red);
    EXPECT_EQ(appearanceColor(PanelAppearance::light, red, blue), blue);
    EXPECT_EQ(srgbColor(1, 0.5, 0).alpha(), 255);
}

TEST(StyleTest, AppearanceFollowsThePaletteAndRepaints) {
    QWidget parent;
    auto* child = new MarkerSquare(PanelColor::panelCard, 7, &parent);
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(127, 127, 127));
    parent.setPalette(palette);
    // Window lightness 127 counts as dark and 128 as light, so the split lies between these two
    // grays.
    EXPECT_EQ(appearanceOf(child), PanelAppearance::dark);
    palette.setColor(QPalette::Window, QColor(128, 128, 128));
    parent.setPalette(palette);
    EXPECT_EQ(appearanceOf(child), PanelAppearance::light);
    // An explicit appearance on the parent overrides what its palette implies, and the child picks
    // it up.
    setPanelAppearance(&parent, PanelAppearance::dark);
    EXPECT_EQ(appearanceOf(child), PanelAppearance::dark);
    // The marker is sized by hand to 7 x 7 so that its centre is at 3.5, 3.5.
    child->resize(7, 7);
    EXPECT_TRUE(sameColor(sample(renderWidget(*child), 3.5, 3.5), QColor(35, 31, 30)));
    setPanelAppearance(&parent, PanelAppearance::light);
    // No repaint is requested between the two renders; switching the parent back to light is
    // enough to change the fill to the light card color.
    EXPECT_TRUE(sameColor(sample(renderWidget(*child), 3.5, 3.5), QColor(255, 255, 255)));
}

// QFontInfo reports the face that was actually matched, so these checks fail unless the Space
// fonts can be found. Requested weights snap to the faces that match: Light becomes Normal,
// DemiBold and Black become Bold, and Medium is kept.
TEST(StyleTest, FontsByPostScriptName) {
    struct Case {
        QFont font;
        const char* family;
        QFont::Weight weight;
    } cases[] = {
        {groteskFont(12, QFont::Light), "Space Grotesk", QFont::Normal},
        {groteskFont(12, QFont::DemiBold), "Space Grotesk", QFont::Bold},
        {groteskFont(12, QFont::Black), "Space Grotesk", QFont::Bold},
        {groteskFont(12, QFont::Medium), "Space Grotesk", QFont::Medium},
        {panelFont("SpaceMono-Regular", 10.5), "Space Mono", QFont::Normal},
        {monoFont(9, true), "Space Mono", QFont::Bold},
    };
    for (const Case& c : cases) {
        const QFontInfo info(c.font);
        EXPECT_EQ(info.family().toStdString(), c.family);
        EXPECT_EQ(info.weight(), c.weight) << c.family;
    }
    // Sizes are logical pixels: 10.5 points of the design are 10.5 pixels here.
    EXPECT_NEAR(QFontInfo(panelFont("SpaceMono-Regular", 10.5)).pixelSize(), 10.5, 0.6);
}

// Every glyph is a 14 x 14 grid of '.' and '#'. It is drawn at 1 and at 2 points per cell, and
// each cell centre must be either fully clear or opaque ink, so no cell may spill into its
// neighbours.
TEST(PixelTest, EveryGlyphDrawsItsRows) {
    const auto& table = pixelGlyphTable();
    // Names are collected in a set, so a duplicated name would not raise the count checked at the
    // end.
    std::set<std::string_view> names;
    for (const PixelGlyphEntry& entry : table) {
        names.insert(entry.name);
        for (const std::string_view row : entry.rows) {
            ASSERT_EQ(row.size(), 14u) << entry.name;
            ASSERT_EQ(row.find_first_not_of(".#"), std::string_view::npos) << entry.name;
        }
        // The lookup returns the address of the table's own rows, not a copy.
        EXPECT_EQ(pixelGlyph(entry.name), &entry.rows);
        for (const double size : {14.0, 28.0}) {
            const QImage image = renderAt2x(size, size, [&](QPainter& painter) {
                paintPixelGlyph(painter, QRectF(0, 0, size, size), entry.name, kInk);
            });
            // Cell size in points: 14 / 14 = 1, or 28 / 14 = 2, so cell (r, c) is sampled at ((c +
            // 0.5) * cell, (r + 0.5) * cell).
            const double cell = size / 14;
            for (size_t r = 0; r < 14; ++r) {
                for (size_t c = 0; c < 14; ++c) {
                    const QColor pixel =
                        sample(image, (static_cast<double>(c) + 0.5) * cell, (static_cast<double>(r) + 0.5) * cell);
                    const bool filled = entry.rows[r][c] == '#';
                    ASSERT_EQ(pixel.alpha(), filled ? 255 : 0) << entry.name << " row " << r << " column " << c;
                    if (filled) {
                        ASSERT_TRUE(sameColor(pixel, kInk)) << entry.name;
                    }
                }
            }
        }
    }
    EXPECT_EQ(names.size(), 49u);
    // An unknown name gives a null pointer, and the widget below still takes its 14 x 14 size but
    // paints nothing.
    EXPECT_EQ(pixelGlyph("nope"), nullptr);

    PixelGlyph unknown("nope", 14, PanelColor::panelInk);
    EXPECT_EQ(unknown.size(), QSize(14, 14));
    const QImage empty = renderWidget(unknown);
    for (int y = 0; y < empty.height(); ++y) {
        for (int x = 0; x < empty.width(); ++x) ASSERT_EQ(empty.pixelColor(x, y).alpha(), 0);
    }
}

// In a 76-point frame the ring draws 88 cells, and the lit count follows the progress: 0.5 lights
// 44. Progress above 1 is capped at 88, while NaN and negative progress light none. A 29-point
// frame draws no cells at all.
TEST(PixelTest, RingCells) {
    struct Case {
        double frame;
        double progress;
        int drawn;
        int lit;
    } cases[] = {
        {76, 0, 88, 0},   {76, 0.5, 88, 44}, {76, 1, 88, 88}, {76, 1.7, 88, 88},
        {76, NAN, 88, 0}, {76, -1, 88, 0},   {29, 0.5, 0, 0},
    };
    const QColor lit(78, 174, 248);
    const QColor track(243, 237, 224);
    for (const Case& c : cases) {
        RingCells cells;
        const QImage image = renderAt2x(c.frame, c.frame, [&](QPainter& painter) {
            cells = paintPixelRing(painter, QSizeF(c.frame, c.frame), c.progress, 15, 2.2, lit, track);
        });
        EXPECT_EQ(cells.drawn, c.drawn) << c.progress;
        EXPECT_EQ(cells.lit, c.lit) << c.progress;
        if (c.frame == 76 && c.progress == 0.5) {
            // 5-point cells on a 75-point grid from 0.5: column 7 is the centre column.
            const auto centre = [](int index) { return 0.5 + 5.0 * index + 2.5; };
            // At half progress the lit half starts at the top and takes in the right side; the
            // bottom and the left remain track.
            EXPECT_TRUE(sameColor(sample(image, centre(7), centre(0)), lit));  // straight above
            EXPECT_TRUE(sameColor(sample(image, centre(7), centre(1)), lit));
            EXPECT_TRUE(sameColor(sample(image, centre(7), centre(14)), track));  // straight below
            EXPECT_TRUE(sameColor(sample(image, centre(14), centre(7)), lit));    // right
            EXPECT_TRUE(sameColor(sample(image, centre(0), centre(7)), track));   // left
            EXPECT_EQ(sample(image, centre(7), centre(7)).alpha(), 0);            // the middle is free
            // This point is 0.2 past the start of slot 7 and is clear, so each cell is drawn inset
            // within its 5-point slot.
            EXPECT_EQ(sample(image, 0.5 + 5.0 * 7 + 0.2, centre(0)).alpha(), 0);  // the 1-point gap between cells
        }
    }
    // The label is never shown directly. It becomes visible only through the ring, even at 29
    // points, where the cases above draw no cells.
    QLabel* label = new QLabel("x");
    PixelRing small(0.5, 15, 2.2, PanelColor::panelAccent, PanelColor::panelWell, label);
    small.resize(29, 29);
    small.show();
    EXPECT_TRUE(label->isVisible());
}

TEST(PixelTest, BarBlocks) {
    struct Case {
        double width;
        double fraction;
        int count;
        int lit;
    } cases[] = {
        {100, 0.5, 12, 6}, {100, 0.04, 12, 1}, {100, 0, 12, 0}, {100, 1.2, 12, 12},
        {100, NAN, 12, 0}, {6, 0.5, 0, 0},     {7, 1, 1, 1},
    };
    const QColor color(169, 216, 119);
    const QColor card(255, 255, 255);
    for (const Case& c : cases) {
        BarBlocks blocks;
        const QImage image = renderAt2x(c.width, 12, [&](QPainter& painter) {
            blocks = paintBlocksBar(painter, QSizeF(c.width, 12), c.fraction, color, card, kInk);
        });
        EXPECT_EQ(blocks.count, c.count) << c.width << " " << c.fraction;
        EXPECT_EQ(blocks.lit, c.lit) << c.width << " " << c.fraction;
        // The frame is drawn whatever the block count, even when no blocks fit.
        EXPECT_TRUE(sameColor(sample(image, 0.2, 6), kInk));  // the frame
        if (c.width == 100) {
            // Blocks of 6 with gaps of 2 from x = 3.
            for (int i = 0; i < 12; ++i) {
                // Block i is centred at 6 + 8 * i, so block 0 is at 6 and block 11 at 94.
                EXPECT_TRUE(sameColor(sample(image, 3 + i * 8 + 3, 6), i < c.lit ? color : card)) << i;
            }
            // x = 10 lies between block 0, which ends at 9, and block 1, which starts at 11.
            EXPECT_TRUE(sameColor(sample(image, 3 + 6 + 1, 6), card));  // a gap
        }
    }
}

// Stickers look the same in both appearances: the border is ink and the inside white. The logo is
// scaled into the central 18 x 18 points from offset 6.
TEST(PixelTest, StickerAndMarker) {
    for (const auto appearance : {PanelAppearance::light, PanelAppearance::dark}) {
        for (const UsageProviderKind provider : allUsageProviderKinds) {
            QWidget holder;
            setPanelAppearance(&holder, appearance);
            auto* sticker = new ProviderSticker(provider, 30, &holder);
            const QImage image = renderWidget(*sticker);
            EXPECT_TRUE(sameColor(sample(image, 0.5, 15), kInk));    // the 1.5 border
            EXPECT_TRUE(sameColor(sample(image, 3, 3), Qt::white));  // outside the central 18 x 18
            EXPECT_TRUE(sameColor(sample(image, 26.5, 15), Qt::white));
            const PixelGlyphRows& logo = providerLogo(provider);
            for (size_t r = 0; r < 14; ++r) {
                for (size_t c = 0; c < 14; ++c) {
                    // Each logo cell is 18 / 14, about 1.29 points, not a whole number, so cell
                    // edges blend; this is why the comparison below allows a tolerance of 40.
                    const QColor pixel = sample(image, 6 + (static_cast<double>(c) + 0.5) * 18 / 14,
                                                6 + (static_cast<double>(r) + 0.5) * 18 / 14);
                    ASSERT_TRUE(sameColor(pixel, logo[r][c] == '#' ? kInk : QColor(Qt::white), 40))
                        << providerLogoName(provider) << " " << r << " " << c;
                }
            }
        }
    }
    MarkerSquare marker(PanelColor::panelCoral, 7);
    const QImage image = renderWidget(marker);
    EXPECT_TRUE(sameColor(sample(image, 0.25, 3.5), kInk));
    // The fill is the marker's coral, sampled inside its ink border.
    EXPECT_TRUE(sameColor(sample(image, 3.5, 3.5), QColor(249, 114, 100)));
}

// A surface wraps its content and grows by depth in both directions. It draws a shadow in the
// accent color, offset right and down by depth, and an ink edge when edge > 0; with edge 0 the
// card runs out to the border.
TEST(PixelTest, SurfaceBorderAndShadow) {
    struct Case {
        double depth;
        double edge;
    } cases[] = {{4, 2}, {6, 2}, {0, 2}, {4, 0}};
    const QColor accent(78, 174, 248);
    const QColor card(255, 255, 255);
    for (const Case& c : cases) {
        auto* content = new QWidget;
        content->setFixedSize(60, 40);
        PanelSurface surface(content, PanelColor::panelCard, c.depth, PanelColor::panelAccent, c.edge);
        setPanelAppearance(&surface, PanelAppearance::light);
        surface.adjustSize();
        // depth 4 gives 64 x 44, and depth 0 leaves exactly the content size.
        ASSERT_EQ(surface.size(), QSize(60 + static_cast<int>(c.depth), 40 + static_cast<int>(c.depth)));
        const QImage image = renderWidget(surface);
        const QColor edge = sample(image, 0.5, 20);
        EXPECT_TRUE(sameColor(edge, c.edge > 0 ? kInk : card)) << c.depth << " " << c.edge;
        EXPECT_TRUE(sameColor(sample(image, 59.5, 20), c.edge > 0 ? kInk : card));
        EXPECT_TRUE(sameColor(sample(image, 30, 20), card));
        if (c.depth > 0) {
            EXPECT_TRUE(sameColor(sample(image, 60 + c.depth / 2, 20), accent));  // right of the face
            EXPECT_TRUE(sameColor(sample(image, 30, 40 + c.depth / 2), accent));  // below it
            // The top right and bottom left corners stay clear, so the shadow is the face's
            // rectangle shifted by depth, not a larger rectangle.
            EXPECT_EQ(sample(image, 60 + c.depth / 2, c.depth / 2).alpha(), 0);   // the top right stays clear
            EXPECT_EQ(sample(image, c.depth / 2, 40 + c.depth / 2).alpha(), 0);   // the bottom left too
        }
    }
}

// A 30 x 30 face with a 3-point shadow has a size hint of 33 x 33. Pressing moves the face by the
// shadow depth onto its shadow, which clears the strip along the top and left.
TEST(PixelTest, ButtonFaceCoversItsShadowWhilePressed) {
    PanelButton button({"refresh", 14, QSizeF(30, 30), {}, {}}, PanelColor::panelCard, PanelColor::panelInk, 3);
    button.resize(button.sizeHint());
    EXPECT_EQ(button.size(), QSize(33, 33));
    QImage image = renderWidget(button);
    EXPECT_TRUE(sameColor(sample(image, 31.5, 15), kInk));  // the shadow shows right and below
    EXPECT_TRUE(sameColor(sample(image, 15, 31.5), kInk));
    EXPECT_EQ(sample(image, 31.5, 1.5).alpha(), 0);
    button.setDown(true);
    // The pressed face sits at (3, 3), exactly over the unpressed shadow.
    EXPECT_EQ(button.faceRect(), QRectF(3, 3, 30, 30));
    image = renderWidget(button);
    EXPECT_TRUE(sameColor(sample(image, 5.5, 15), QColor(255, 255, 255)));  // the face sits on its shadow
    EXPECT_TRUE(sameColor(sample(image, 31.5, 15), kInk));                  // now the face's border
    EXPECT_EQ(sample(image, 1.5, 15).alpha(), 0);
}

// The toggle's track is 38 x 20, placed against the right edge and centred vertically: x = 240 -
// 38 = 202 and y = (30 - 20) / 2 = 5. The knob is 14 x 14, inset by 3.
TEST(PixelTest, ToggleGeometryAndClicks) {
    auto* label = new QLabel("Share with iPhone");
    label->setFixedSize(120, 30);
    PanelToggle toggle(label);
    toggle.resize(240, 30);
    toggle.show();
    // The window must be exposed before the simulated clicks below, because they are aimed at
    // points inside it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&toggle));
    EXPECT_EQ(toggle.trackRect(), QRectF(202, 5, 38, 20));
    EXPECT_EQ(toggle.knobRect(), QRectF(205, 8, 14, 14));
    QImage image = renderWidget(toggle);
    // While the toggle is off, the right end of the track shows the well color next to the knob.
    EXPECT_TRUE(sameColor(sample(image, 230, 15), QColor(243, 237, 224)));  // the well while off

    QSignalSpy requests(&toggle, &PanelToggle::switchRequested);
    // A click anywhere on the toggle, on the label or in the empty space, asks for the opposite of
    // the current value. Both clicks therefore request true, because nothing has changed the state
    // yet.
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(20, 15));   // on the label
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(160, 15));  // in the space
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[0][0].toBool());
    EXPECT_FALSE(toggle.isOn());  // the owner of the value decides

    toggle.setOn(true);
    // The knob moves with an animation, so the test waits until it settles at 1.
    QTRY_COMPARE(toggle.knobPosition(), 1.0);
    // The knob moves 38 - 14 - 2 * 3 = 18 points, from x 205 to 223.
    EXPECT_EQ(toggle.knobRect(), QRectF(223, 8, 14, 14));  // 18 points along
    image = renderWidget(toggle);
    // When on, the track behind the knob's old place fills with the accent color, and the knob
    // itself is white.
    EXPECT_TRUE(sameColor(sample(image, 210, 15), QColor(78, 174, 248)));
    EXPECT_TRUE(sameColor(sample(image, 230, 15), QColor(255, 255, 255)));

    // The spring starts at 0 and has settled within 0.001 of 1 by 0.26.
    EXPECT_DOUBLE_EQ(PanelToggle::springProgress(0), 0);
    EXPECT_NEAR(PanelToggle::springProgress(0.26), 1, 0.001);
    double peak = 0;
    for (double t = 0; t < 0.3; t += 0.001) peak = std::max(peak, PanelToggle::springProgress(t));
    EXPECT_GT(peak, 1.0);  // a slightly under-damped spring overshoots a little
    EXPECT_LT(peak, 1.01);
}

// The 44-pixel picture is the 20 x 16-point picture at two pixels per point, centred: its
// frame starts 2 pixels right and 6 down.
TEST(MenuBarImageTest, RowsAlphasAndText) {
    struct Case {
        std::vector<double> remaining;
        std::vector<int> lit;  // lit blocks per row
        const char* text;
    } cases[] = {
        {{1.0}, {6}, "Tallio: 100% left"},
        {{0.0}, {0}, "Tallio: 0% left"},
        {{0.01}, {1}, "Tallio: 1% left"},
        {{0.25}, {2}, "Tallio: 25% left"},
        {{0.75}, {5}, "Tallio: 75% left"},
        {{0.5}, {3}, "Tallio: 50% left"},
        {{0.375, 0.9}, {2, 5}, "Tallio: 38% left, 90% left"},
        {{0.6, 0.3, 0.1}, {4, 2}, "Tallio: 60% left, 30% left"},
        {{1.2}, {6}, "Tallio: 120% left"},
        {{-0.1}, {0}, "Tallio: -10% left"},
        {{NAN}, {0}, "Tallio: 0% left"},
    };
    // Maps a point in the icon's frame to a pixel of the 44-pixel image by truncation, for example
    // frame(1.25, 8) gives (4, 22).
    const auto frame = [](double x, double y) {
        return QPoint(static_cast<int>(x * 2) + 2, static_cast<int>(y * 2) + 6);
    };
    for (const Case& c : cases) {
        // Percentages in the text are rounded but not clamped (0.375 reads 38%, 1.2 reads 120%),
        // and NaN reads 0%. Only the first two values appear in the text.
        EXPECT_EQ(menuBarAccessibilityText(c.remaining), c.text);
        const QImage image = menuBarImage(c.remaining).pixmap(QSize(44, 44)).toImage();
        ASSERT_EQ(image.size(), QSize(44, 44));
        // A single row is centred at top 5.5; two rows start at 2 and are 7 points apart. Blocks
        // are 3.5 points apart.
        const double top = c.lit.size() == 1 ? 5.5 : 2;
        for (size_t k = 0; k < c.lit.size(); ++k) {
            for (int j = 0; j < 6; ++j) {
                const QColor pixel = image.pixelColor(frame(3.5 * j + 1.25, top + 7 * static_cast<double>(k) + 2.5));
                // Lit blocks are opaque; unlit blocks are drawn in the same ink at alpha 71.
                EXPECT_EQ(pixel.alpha(), j < c.lit[k] ? 255 : 71) << c.text << " row " << k << " block " << j;
            }
        }
        // Nothing between the blocks or outside the rows.
        EXPECT_EQ(image.pixelColor(frame(3, 8)).alpha(), 0) << c.text;
        // frame(10, 0) is pixel (22, 6), the frame's top edge, above any row.
        EXPECT_EQ(image.pixelColor(frame(10, 0)).alpha(), 0) << c.text;
    }
    // With no values the icon shows the "bars" glyph, offset by 3.5 points across and 1.5 down,
    // and the text is just the name.
    EXPECT_EQ(menuBarAccessibilityText({}), "Tallio");
    const QImage empty = menuBarImage({}).pixmap(QSize(44, 44)).toImage();
    const PixelGlyphRows& bars = *pixelGlyph("bars");
    for (int r = 0; r < 14; ++r) {
        for (int c = 0; c < 14; ++c) {
            const QColor pixel = empty.pixelColor(frame(c + 3.5, r + 1.5));
            EXPECT_EQ(pixel.alpha(), bars[r][c] == '#' ? 255 : 0) << r << " " << c;
        }
    }
    const QImage dark = menuBarImage({1.0}, PanelAppearance::dark).pixmap(QSize(44, 44)).toImage();
    // In dark mode the ink is the dark panelInk.
    EXPECT_TRUE(sameColor(dark.pixelColor(frame(1, 8)), QColor(255, 250, 239)));
}

// A tray draws the icon at its own size: at each size trays use, the icon holds a picture of
// exactly that size, drawn in whole pixels (only the ink, its one dimmed step and clear
// pixels), centred, with six blocks a row and every glyph cell a square of whole pixels. A
// picture of another size scaled into the slot would smear its cells into greys.
TEST(MenuBarImageTest, EveryTraySizeHasAWholePixelPicture) {
    // The pictures cover the glyph with no values, a full row, the one-block minimum, two rows,
    // and an empty row beside a half one.
    const std::vector<std::vector<double>> pictures{{}, {1.0}, {0.01}, {0.375, 0.9}, {0.0, 0.5}};
    const PixelGlyphRows& bars = *pixelGlyph("bars");
    int glyphCells = 0;
    for (const auto& row : bars) glyphCells += static_cast<int>(std::count(row.begin(), row.end(), '#'));
    for (const auto appearance : {PanelAppearance::light, PanelAppearance::dark}) {
        // In light mode the icon ink is pure black, not kInk.
        const QColor ink = appearance == PanelAppearance::dark ? QColor(255, 250, 239) : QColor(Qt::black);
        for (const int size : {16, 22, 24, 32, 44, 48, 64, 96}) {
            for (const auto& remaining : pictures) {
                SCOPED_TRACE(::testing::Message() << "size " << size << ", " << menuBarAccessibilityText(remaining)
                                                  << (appearance == PanelAppearance::dark ? ", dark" : ""));
                const QImage image = menuBarImage(remaining, appearance)
                                         .pixmap(QSize(size, size))
                                         .toImage()
                                         .convertToFormat(QImage::Format_ARGB32);
                ASSERT_EQ(image.size(), QSize(size, size));
                QRect inked;
                int opaque = 0;
                bool clean = true;
                // The scan stops at the first off-palette pixel, so a smeared picture reports one
                // failure instead of hundreds; the geometry checks are then skipped.
                for (int y = 0; y < size && clean; ++y) {
                    for (int x = 0; x < size && clean; ++x) {
                        const QColor pixel = image.pixelColor(x, y);
                        if (pixel.alpha() == 0) continue;
                        clean = (pixel.alpha() == 255 || pixel.alpha() == 71) &&
                                sameColor(QColor(pixel.red(), pixel.green(), pixel.blue()), ink);
                        EXPECT_TRUE(clean)
                            << "pixel " << x << "," << y << " is " << pixel.name(QColor::HexArgb).toStdString();
                        inked |= QRect(x, y, 1, 1);
                        if (pixel.alpha() == 255) ++opaque;
                    }
                }
                if (!clean) continue;
                ASSERT_FALSE(inked.isEmpty());
                // The empty margins on opposite sides may differ by at most one pixel.
                EXPECT_LE(std::abs(inked.left() - (size - 1 - inked.right())), 1) << "not centred across";
                EXPECT_LE(std::abs(inked.top() - (size - 1 - inked.bottom())), 1) << "not centred down";
                if (remaining.empty()) {
                    // Each '#' a square of whole pixels: their count is a square number times the cells.
                    const int cell = static_cast<int>(std::lround(std::sqrt(static_cast<double>(opaque) / glyphCells)));
                    EXPECT_EQ(opaque, glyphCells * cell * cell);
                    EXPECT_EQ(inked.width(), 12 * cell) << "the glyph's lit columns 1 to 12";
                    continue;
                }
                // Along the middle of each row: six runs of ink, the first `lit` of them opaque.
                const size_t rows = std::min<size_t>(remaining.size(), 2);
                for (size_t k = 0; k < rows; ++k) {
                    // This is the middle of row k inside the inked box: top + k * height / rows +
                    // height / (2 * rows).
                    const int y = inked.top() + static_cast<int>(k) * inked.height() / static_cast<int>(rows) +
                                  inked.height() / static_cast<int>(2 * rows);
                    std::vector<int> runs;  // the alpha of each run
                    int previous = 0;
                    for (int x = 0; x < size; ++x) {
                        const int alpha = image.pixelColor(x, y).alpha();
                        // A new run starts whenever the alpha changes to something nonzero. The
                        // clear pixels between blocks reset previous to 0, so neighbouring blocks
                        // with the same alpha still count as separate runs.
                        if (alpha != 0 && alpha != previous) runs.push_back(alpha);
                        previous = alpha;
                    }
                    const double clamped = std::clamp(remaining[k], 0.0, 1.0);
                    // This repeats the icon's rounding: 0.01 * 6 = 0.06 rounds to 0 but is raised
                    // to 1, and 0.375 * 6 = 2.25 gives 2.
                    const int lit = clamped > 0 ? std::max(1, static_cast<int>(std::round(clamped * 6))) : 0;
                    std::vector<int> expected(6, 71);
                    std::fill(expected.begin(), expected.begin() + lit, 255);
                    EXPECT_EQ(runs, expected) << "row " << k;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tallio
