#pragma once

// Small building blocks of the panel's views: stacks with spacing and insets, filled boxes
// with ink rules, one-line and wrapping texts, and the row that lines texts up on their
// first baseline.

#include "panel/PanelStyle.h"

#include <QBoxLayout>
#include <QLabel>
#include <QWidget>

#include <initializer_list>
#include <string>
#include <vector>

namespace tallio {

// A UTF-8 text of the state as a Qt string.
inline QString qText(const std::string& text) { return QString::fromStdString(text); }

QVBoxLayout* verticalStack(QWidget* owner, int spacing, const QMargins& insets = {});
QHBoxLayout* horizontalStack(QWidget* owner, int spacing, const QMargins& insets = {});

// A text of the panel; `objectName` lets tests find it.
PanelLabel* panelText(const QString& text, const QFont& font, PanelColor color, const char* objectName = nullptr);
// The same, wrapping over as many lines as it needs.
PanelLabel* wrappingText(const QString& text, const QFont& font, PanelColor color, const char* objectName = nullptr);

// The texts of `labels` (those shown) joined by ", ": the name of a card read as one element.
QString joinedTexts(std::initializer_list<const QLabel*> labels);
QString joinedTexts(const std::vector<const QLabel*>& labels);

// A box filled with one palette colour, optionally with a 2-point ink rule along its top or
// bottom edge over the fill; without a fill it draws only the rule (a divider, a footer rule).
class FilledBox final : public QWidget {
    Q_OBJECT

public:
    enum class Rule { none, top, bottom };

    explicit FilledBox(std::optional<PanelColor> fill, Rule rule = Rule::none, QWidget* parent = nullptr);
    void setFill(std::optional<PanelColor> fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<PanelColor> fill_;
    Rule rule_;
};

// A plain rectangle `height` high across its width (dividers).
QWidget* panelRule(PanelColor color, int height);

// A row whose texts share their first baseline: a leading text that takes the free width (and
// elides), a flexible space of at least `minimumGap`, and trailing texts `spacing` apart.
class BaselineRow final : public QWidget {
    Q_OBJECT

public:
    BaselineRow(QLabel* leading, int minimumGap, std::vector<QLabel*> trailing, int spacing, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The baseline's distance from the top.
    int baseline() const;
    // Places the texts again after one of them changed.
    void refresh();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static int ascentOf(const QLabel* label);
    static int descentOf(const QLabel* label);
    void place();

    QLabel* leading_;
    int minimumGap_;
    std::vector<QLabel*> trailing_;
    int spacing_;
};

}  // namespace tallio
