#include "panel/AccountCard.h"

#include "model/CompanionFormatting.h"
#include "panel/DashboardCards.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tallio {
namespace {

// The plan badge: the text upper-cased on white with a 1.5 border, the same in both
// appearances.
class PlanBadge final : public QWidget {
public:
    explicit PlanBadge(const QString& text) : text_(text.toUpper()) {
        setObjectName(QStringLiteral("account.badge"));
        setFont(monoFont(9.5, true));
        setAccessibleName(text_);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QString text() const { return text_; }
    QSize sizeHint() const override {
        const QSizeF size = QFontMetricsF(font()).size(Qt::TextSingleLine, text_);
        return QSize(static_cast<int>(std::ceil(size.width())) + 12, static_cast<int>(std::ceil(size.height())) + 6);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor ink = resolvedColor(PanelColor::panelInkFixed, appearanceOf(this));
        painter.fillRect(rect(), Qt::white);
        fillInsideBorder(painter, QRectF(rect()), 1.5, ink);
        painter.setPen(ink);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text_);
    }

private:
    QString text_;
};

// The warning glyph and the issue text, wrapping, in the ink that reads on amber, added to
// `row`; the text is returned.
PanelLabel* addIssueLine(QBoxLayout* row, const std::string& issue, const char* objectName) {
    row->addWidget(new PixelGlyph(QStringLiteral("warning"), 14, PanelColor::panelInkFixed), 0, Qt::AlignVCenter);
    auto* text = wrappingText(qText(issue), groteskFont(11.5, QFont::Medium), PanelColor::panelInkFixed, objectName);
    row->addWidget(text, 1, Qt::AlignVCenter);
    return text;
}

}  // namespace

int64_t LimitRow::remainingPercent(const UsageLimit& limit) {
    const double remaining = 1.0 - limit.usedFraction;
    if (!(remaining > 0)) return 0;  // not a number too
    return CompanionDashboard::wholePercent(std::min(1.0, remaining));
}

std::string LimitRow::resetText(const UsageLimit& limit, Date now) {
    if (!limit.resetDate) return "No reset window";
    return resetDescription(limit.resetDate, now);
}

std::optional<std::string> LimitRow::amountText(const UsageLimit& limit) {
    if (!limit.usedTokens || !limit.totalTokens || *limit.totalTokens <= 0) return std::nullopt;
    return formattedQuotaAmount(*limit.usedTokens, limit.valueUnit).first + " of " +
           formattedQuotaValue(*limit.totalTokens, limit.valueUnit);
}

LimitRow::LimitRow(const UsageLimit& limit, const PanelEnvironment& environment, QWidget* parent)
    : QWidget(parent), limit_(limit) {
    setObjectName(QStringLiteral("limitRow"));
    auto* stack = verticalStack(this, 7, QMargins(0, 11, 0, 11));
    title_ = panelText(qText(limit.title), groteskFont(13.5, QFont::Bold), PanelColor::panelInk, "limit.title");
    std::vector<QLabel*> trailing;
    const bool measurable = CompanionDashboard::isMeasurable(limit);
    if (measurable) {
        value_ = panelText(QString::number(remainingPercent(limit)) + QLatin1Char('%'), monoFont(18, true),
                           PanelColor::panelInk, "limit.percent");
        left_ = panelText(QStringLiteral("left"), monoFont(10, false), PanelColor::panelInkTertiary, "limit.left");
        trailing = {value_, left_};
    } else {
        value_ = panelText(qText(formattedQuotaValue(limit.usedTokens.value_or(0), limit.valueUnit)),
                           monoFont(15, true), PanelColor::panelInk, "limit.value");
        trailing = {value_};
    }
    // At least 8 of flexible space between the title and the figures, each side 4 apart.
    stack->addWidget(new BaselineRow(title_, 16, trailing, 4));
    if (measurable) {
        const double remaining = CompanionDashboard::remainingFraction(limit);
        const double share = std::isnan(remaining) ? 0 : remaining;
        auto* bar = new BlocksBar(share, levelColor(share), 12);
        bar->setObjectName(QStringLiteral("limit.bar"));
        stack->addWidget(bar);
    }
    auto* resetLine = new QWidget;
    auto* resetRow = horizontalStack(resetLine, 6);
    reset_ = panelText({}, monoFont(10, false), PanelColor::panelInkSecondary, "limit.reset");
    resetRow->addWidget(reset_, 1);
    if (const auto amount = amountText(limit)) {
        amount_ = panelText(qText(*amount), monoFont(10, false), PanelColor::panelInkSecondary, "limit.amount");
        amount_->setMinimumWidth(amount_->sizeHint().width());
        resetRow->addWidget(amount_);
    }
    stack->addWidget(resetLine);
    const auto showReset = [this](Date now) {
        reset_->setText(qText(resetText(limit_, now)));
        updateAccessibleName();
    };
    showReset(environment.now());
    new PanelTimeline(this, 30'000, environment.now, showReset);
}

void LimitRow::updateAccessibleName() { setAccessibleName(joinedTexts({title_, value_, left_, reset_, amount_})); }

std::string AccountCard::providerName(UsageProviderKind provider) {
    switch (provider) {
        case UsageProviderKind::openAI:
            return "OpenAI Codex";
        case UsageProviderKind::anthropic:
            return "Claude Code";
        case UsageProviderKind::cursor:
            return "Cursor";
        case UsageProviderKind::zai:
            return "Z.ai GLM";
        case UsageProviderKind::kimi:
            return "Kimi";
        case UsageProviderKind::grok:
            return "Grok";
        case UsageProviderKind::openRouter:
            return "OpenRouter";
        case UsageProviderKind::copilot:
            return "GitHub Copilot";
    }
    return "";
}

std::string AccountCard::groupTitle(UsageLimit::Kind kind) {
    switch (kind) {
        case UsageLimit::Kind::window:
            return "Windows";
        case UsageLimit::Kind::model:
            return "Models";
        case UsageLimit::Kind::feature:
            return "Features";
        case UsageLimit::Kind::credit:
            return "Credits";
    }
    return "";
}

std::string AccountCard::planBadge(const UsageAccount& account) {
    if (account.provider != UsageProviderKind::openAI) return account.plan;
    const QString plan = qText(account.plan).toLower().replace(QLatin1Char('_'), QLatin1Char(' '));
    if (plan == u"prolite" || plan == u"pro lite") return "Pro 5x";
    if (plan == u"pro") return "Pro 20x";
    return account.plan;
}

std::string AccountCard::originLine(const CompanionAccountEntry& entry, Date now) {
    if (entry.origin == CompanionAccountOrigin::iPhone) return "From iPhone · " + agoText(entry.account.updatedAt, now);
    if (entry.account.email.empty()) return "This computer";
    return entry.account.email + " · This computer";
}

AccountCard::AccountCard(const CompanionAccountEntry& entry, const std::optional<std::string>& issue,
                         const PanelEnvironment& environment, QWidget* parent)
    : QWidget(parent), entry_(entry) {
    setObjectName(QStringLiteral("accountCard.") + QString::fromLatin1(rawValue(entry.account.provider).data()));
    const UsageAccount& account = entry.account;
    auto* content = new QWidget;
    auto* card = verticalStack(content, 0);

    auto* header = new FilledBox(providerColor(account.provider), FilledBox::Rule::bottom);
    header->setObjectName(QStringLiteral("account.header"));
    auto* headerRow = horizontalStack(header, 10, QMargins(12, 12, 12, 12));
    headerRow->addWidget(new ProviderSticker(account.provider, 34), 0, Qt::AlignVCenter);
    auto* names = new QWidget;
    auto* nameStack = verticalStack(names, 1);
    auto* name = panelText(qText(providerName(account.provider)), groteskFont(16, QFont::Bold),
                           PanelColor::panelInkFixed, "account.name");
    origin_ = panelText({}, groteskFont(11, QFont::Normal), PanelColor::panelInkFixed, "account.origin");
    origin_->setOpacity(0.7);
    nameStack->addWidget(name);
    nameStack->addWidget(origin_);
    headerRow->addWidget(names, 1, Qt::AlignVCenter);
    const std::string badge = planBadge(account);
    if (!badge.empty()) {
        headerRow->addSpacing(6);  // the flexible space before the badge is at least 6
        headerRow->addWidget(new PlanBadge(qText(badge)), 0, Qt::AlignVCenter);
    }
    card->addWidget(header);

    auto* list = new QWidget;
    auto* rows = verticalStack(list, 0, QMargins(14, 0, 14, 4));
    const auto groups = account.groupedLimits();
    for (size_t g = 0; g < groups.size(); ++g) {
        if (g > 0) {
            auto* heading = new Eyebrow(qText(groupTitle(groups[g].kind)), PanelColor::panelInkSecondary);
            heading->setObjectName(QStringLiteral("account.heading"));
            heading->setContentsMargins(0, 12, 0, 0);
            rows->addWidget(heading);
        }
        for (size_t i = 0; i < groups[g].limits.size(); ++i) {
            if (g > 0 || i > 0) {
                auto* divider = new QWidget;
                divider->setObjectName(i == 0 ? QStringLiteral("account.divider.inset")
                                              : QStringLiteral("account.divider"));
                auto* dividerStack = verticalStack(divider, 0, QMargins(0, i == 0 ? 6 : 0, 0, 0));
                dividerStack->addWidget(panelRule(PanelColor::panelHairline, 1));
                rows->addWidget(divider);
            }
            rows->addWidget(new LimitRow(groups[g].limits[i], environment));
        }
    }
    if (account.limits.empty()) {
        auto* none = panelText(QStringLiteral("No limits reported yet."), groteskFont(12, QFont::Normal),
                               PanelColor::panelInkSecondary, "account.noLimits");
        none->setContentsMargins(0, 12, 0, 12);
        rows->addWidget(none);
    }
    card->addWidget(list);

    if (issue) {
        auto* strip = new FilledBox(PanelColor::panelAmber, FilledBox::Rule::top);
        strip->setObjectName(QStringLiteral("account.issue"));
        addIssueLine(horizontalStack(strip, 8, QMargins(14, 9, 14, 9)), *issue, "account.issueText");
        card->addWidget(strip);
    }

    verticalStack(this, 0)->addWidget(cardSurface(content));
    const auto showOrigin = [this, name](Date now) {
        origin_->setText(qText(originLine(entry_, now)));
        setAccessibleName(joinedTexts({name, origin_}));
    };
    showOrigin(environment.now());
    new PanelTimeline(this, 30'000, environment.now, showOrigin);
}

ProviderIssueCard::ProviderIssueCard(UsageProviderKind provider, const std::string& issue, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("issueCard.") + QString::fromLatin1(rawValue(provider).data()));
    auto* content = new FilledBox(PanelColor::panelAmber);
    auto* row = horizontalStack(content, 10, QMargins(12, 10, 14, 10));
    row->addWidget(new ProviderSticker(provider, 24), 0, Qt::AlignTop);
    auto* texts = new QWidget;
    auto* stack = verticalStack(texts, 3);
    auto* name = panelText(qText(AccountCard::providerName(provider)), groteskFont(13, QFont::Bold),
                           PanelColor::panelInkFixed, "issue.name");
    stack->addWidget(name);
    auto* line = new QWidget;
    const PanelLabel* text = addIssueLine(horizontalStack(line, 8), issue, "issue.text");
    stack->addWidget(line);
    row->addWidget(texts, 1, Qt::AlignVCenter);
    verticalStack(this, 0)->addWidget(cardSurface(content));
    setAccessibleName(joinedTexts({name, text}));
}

}  // namespace tallio
