#pragma once

// The cards of the dashboard page that are its own: today's hero card, the three summary
// tiles, the week chart and its pixel columns, and the three small cards that ask the user
// for something (keychain access, sharing) or explain an empty page. Each view connects only
// to the change signals of the properties it reads.

#include "panel/CompanionDashboard.h"
#include "panel/CompanionStateSource.h"
#include "panel/PanelEnvironment.h"
#include "panel/PanelLayout.h"
#include "panel/PanelStyle.h"
#include "panel/PixelPrimitives.h"

#include <QWidget>

#include <array>
#include <string_view>

namespace tallio {

// The hero card's short provider names.
std::string_view shortProviderName(UsageProviderKind provider);

class HeroCard final : public QWidget {
    Q_OBJECT

public:
    HeroCard(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent = nullptr);
    void reload();

private:
    CompanionStateSource& state_;
    PanelEnvironment environment_;
    PixelRing* ring_;
    PanelLabel* ringValue_;
    PanelLabel* ringCaption_;
    Eyebrow* date_;
    PanelLabel* cost_;
    PanelLabel* tokens_;
    PanelLabel* tightest_;
};

class SummaryTiles final : public QWidget {
    Q_OBJECT

public:
    SummaryTiles(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent = nullptr);
    void reload();

private:
    struct Tile {
        PanelLabel* value;
        PanelLabel* caption;
    };
    CompanionStateSource& state_;
    PanelEnvironment environment_;
    std::array<Tile, 3> tiles_{};
};

// A column of `cells` cells stacked from the bottom with 2-point gaps, lit up to `fraction`.
class PixelColumn final : public QWidget {
    Q_OBJECT

public:
    PixelColumn(double fraction, PanelColor color, int cells, QWidget* parent = nullptr);
    void setFraction(double fraction, PanelColor color);
    double fraction() const { return fraction_; }
    PanelColor color() const { return color_; }
    int litCells() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_;
    PanelColor color_;
    int cells_;
};

class WeekCard final : public QWidget {
    Q_OBJECT

public:
    WeekCard(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent = nullptr);
    void reload();

private:
    struct Column {
        QWidget* holder;
        PixelColumn* bar;
        PanelLabel* weekday;
    };
    CompanionStateSource& state_;
    PanelEnvironment environment_;
    PanelLabel* total_;
    BaselineRow* header_;
    std::array<Column, 7> columns_{};
};

class ClaudeAccessCard final : public QWidget {
    Q_OBJECT

public:
    ClaudeAccessCard(CompanionStateSource& state, bool denied, QWidget* parent = nullptr);
    void setDenied(bool denied);

private:
    PanelLabel* detail_;
    PanelButton* allow_;
};

class ShareCard final : public QWidget {
    Q_OBJECT

public:
    explicit ShareCard(CompanionStateSource& state, QWidget* parent = nullptr);

private:
    PanelToggle* toggle_;
};

class EmptyAccountsCard final : public QWidget {
    Q_OBJECT

public:
    explicit EmptyAccountsCard(QWidget* parent = nullptr);
};

// Wraps `content` in the cards' common surface: card fill, depth 4, ink shadow, edge 2.
PanelSurface* cardSurface(QWidget* content, PanelColor depthColor = PanelColor::panelInk, double depth = 4);

}  // namespace tallio
