#include "panel/PanelLayout.h"

#include <QPainter>
#include <QResizeEvent>

#include <algorithm>

namespace tallio {

QVBoxLayout* verticalStack(QWidget* owner, int spacing, const QMargins& insets) {
    auto* layout = new QVBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(insets);
    return layout;
}

QHBoxLayout* horizontalStack(QWidget* owner, int spacing, const QMargins& insets) {
    auto* layout = new QHBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(insets);
    return layout;
}

PanelLabel* panelText(const QString& text, const QFont& font, PanelColor color, const char* objectName) {
    auto* label = new PanelLabel(text, font, color);
    if (objectName) label->setObjectName(QString::fromLatin1(objectName));
    return label;
}

PanelLabel* wrappingText(const QString& text, const QFont& font, PanelColor color, const char* objectName) {
    PanelLabel* label = panelText(text, font, color, objectName);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Every parent sizes the label to its lines at the width it gets (height for width). Its
    // own size hint tries narrower widths and so more lines than it will show: taken as the
    // least height, that would make pages taller than they measure and push their ends out
    // of sight.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}

QString joinedTexts(const std::vector<const QLabel*>& labels) {
    QStringList texts;
    for (const QLabel* label : labels) {
        if (label && !label->isHidden() && !label->text().isEmpty()) texts.push_back(label->text());
    }
    return texts.join(QStringLiteral(", "));
}

QString joinedTexts(std::initializer_list<const QLabel*> labels) {
    return joinedTexts(std::vector<const QLabel*>(labels));
}

FilledBox::FilledBox(std::optional<PanelColor> fill, Rule rule, QWidget* parent)
    : QWidget(parent), fill_(fill), rule_(rule) {}

void FilledBox::setFill(std::optional<PanelColor> fill) {
    if (fill_ == fill) return;
    fill_ = fill;
    update();
}

void FilledBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const PanelAppearance appearance = appearanceOf(this);
    if (fill_) painter.fillRect(rect(), resolvedColor(*fill_, appearance));
    const QColor ink = resolvedColor(PanelColor::panelInk, appearance);
    if (rule_ == Rule::top) painter.fillRect(QRect(0, 0, width(), 2), ink);
    if (rule_ == Rule::bottom) painter.fillRect(QRect(0, height() - 2, width(), 2), ink);
}

QWidget* panelRule(PanelColor color, int height) {
    auto* rule = new FilledBox(color);
    rule->setFixedHeight(height);
    rule->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return rule;
}

BaselineRow::BaselineRow(QLabel* leading, int minimumGap, std::vector<QLabel*> trailing, int spacing, QWidget* parent)
    : QWidget(parent), leading_(leading), minimumGap_(minimumGap), trailing_(std::move(trailing)), spacing_(spacing) {
    leading_->setParent(this);
    for (QLabel* label : trailing_) label->setParent(this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

int BaselineRow::ascentOf(const QLabel* label) { return QFontMetrics(label->font()).ascent(); }

int BaselineRow::descentOf(const QLabel* label) {
    return label->sizeHint().height() - QFontMetrics(label->font()).ascent();
}

int BaselineRow::baseline() const {
    int ascent = ascentOf(leading_);
    for (const QLabel* label : trailing_) ascent = std::max(ascent, ascentOf(label));
    return ascent;
}

QSize BaselineRow::sizeHint() const {
    int width = leading_->sizeHint().width() + minimumGap_;
    int descent = descentOf(leading_);
    for (size_t i = 0; i < trailing_.size(); ++i) {
        width += trailing_[i]->sizeHint().width() + (i > 0 ? spacing_ : 0);
        descent = std::max(descent, descentOf(trailing_[i]));
    }
    return QSize(width, baseline() + descent);
}

QSize BaselineRow::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void BaselineRow::resizeEvent(QResizeEvent*) { place(); }

void BaselineRow::refresh() {
    updateGeometry();
    place();
}

void BaselineRow::place() {
    const int line = baseline();
    int right = width();
    for (auto it = trailing_.rbegin(); it != trailing_.rend(); ++it) {
        const QSize hint = (*it)->sizeHint();
        right -= hint.width();
        (*it)->setGeometry(right, line - ascentOf(*it), hint.width(), hint.height());
        right -= spacing_;
    }
    right += spacing_;
    const int leadingWidth = std::max(0, right - (trailing_.empty() ? 0 : minimumGap_));
    leading_->setGeometry(0, line - ascentOf(leading_), leadingWidth, leading_->sizeHint().height());
}

}  // namespace tallio
