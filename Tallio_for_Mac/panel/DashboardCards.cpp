#include "panel/DashboardCards.h"

#include "model/CompanionFormatting.h"
#include "panel/AccountCard.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tallio {
namespace {

// Places `surface` as the only child of `card`.
void holdSurface(QWidget* card, PanelSurface* surface) { verticalStack(card, 0)->addWidget(surface); }

}  // namespace

std::string_view shortProviderName(UsageProviderKind provider) {
    switch (provider) {
        case UsageProviderKind::openAI:
            return "Codex";
        case UsageProviderKind::anthropic:
            return "Claude";
        case UsageProviderKind::cursor:
            return "Cursor";
        case UsageProviderKind::zai:
            return "Z.ai";
        case UsageProviderKind::kimi:
            return "Kimi";
        case UsageProviderKind::grok:
            return "Grok";
        case UsageProviderKind::openRouter:
            return "Router";
        case UsageProviderKind::copilot:
            return "Copilot";
    }
    return "";
}

PanelSurface* cardSurface(QWidget* content, PanelColor depthColor, double depth) {
    return new PanelSurface(content, PanelColor::panelCard, depth, depthColor, 2);
}

HeroCard::HeroCard(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent)
    : QWidget(parent), state_(state), environment_(std::move(environment)) {
    setObjectName(QStringLiteral("heroCard"));
    auto* ringLabel = new QWidget;
    auto* ringStack = verticalStack(ringLabel, 0);
    ringValue_ = panelText({}, monoFont(15, true), PanelColor::panelInk, "hero.value");
    ringCaption_ = panelText({}, monoFont(8, true), PanelColor::panelInkSecondary, "hero.caption");
    ringStack->addWidget(ringValue_, 0, Qt::AlignHCenter);
    ringStack->addWidget(ringCaption_, 0, Qt::AlignHCenter);
    ring_ = new PixelRing(0, 15, 2.2, PanelColor::panelAccent, PanelColor::panelWell, ringLabel);
    ring_->setFixedSize(76, 76);

    auto* column = new QWidget;
    auto* texts = verticalStack(column, 4);
    date_ = new Eyebrow({}, PanelColor::panelInk);
    date_->setObjectName(QStringLiteral("hero.date"));
    cost_ = panelText({}, groteskFont(30, QFont::Bold), PanelColor::panelInk, "hero.cost");
    cost_->setMinimumScale(0.6);
    tokens_ = panelText({}, groteskFont(12, QFont::Normal), PanelColor::panelInkSecondary, "hero.tokens");
    tightest_ = panelText({}, monoFont(9.5, false), PanelColor::panelInkTertiary, "hero.tightest");
    for (QWidget* text : {static_cast<QWidget*>(date_), static_cast<QWidget*>(cost_), static_cast<QWidget*>(tokens_),
                          static_cast<QWidget*>(tightest_)}) {
        texts->addWidget(text);
    }

    auto* row = new QWidget;
    auto* hbox = horizontalStack(row, 14, QMargins(14, 14, 14, 14));
    hbox->addWidget(ring_, 0, Qt::AlignVCenter);
    hbox->addWidget(column, 1, Qt::AlignVCenter);
    holdSurface(this, cardSurface(row, PanelColor::panelAccent, 6));

    for (const auto signal : {&CompanionStateSource::dailyUsageChanged, &CompanionStateSource::localAccountsChanged,
                              &CompanionStateSource::phoneAccountsChanged}) {
        connect(&state_, signal, this, &HeroCard::reload);
    }
    reload();
}

void HeroCard::reload() {
    const Date now = environment_.now();
    const Calendar calendar = environment_.calendar();
    const auto today = CompanionDashboard::today(state_.dailyUsage(), now, calendar);
    const auto tightest = CompanionDashboard::tightestLimit(
        CompanionAccountEntry::entries(state_.localAccounts(), state_.phoneAccounts()));
    const double remaining = tightest ? CompanionDashboard::remainingFraction(tightest->limit) : 0;
    ring_->setProgress(remaining);
    if (tightest) {
        ringValue_->setText(QString::number(LimitRow::remainingPercent(tightest->limit)) + QLatin1Char('%'));
        ringCaption_->setText(QStringLiteral("LEFT"));
        tightest_->setText(QStringLiteral("Tightest: ") + qText(std::string(shortProviderName(tightest->provider))) +
                           QStringLiteral(" · ") + qText(tightest->limit.title));
    } else {
        ringValue_->setText(QStringLiteral("—"));
        ringCaption_->setText(QStringLiteral("TODAY"));
        tightest_->clear();
    }
    tightest_->setVisible(tightest.has_value());
    date_->setText(qText(formattedWeekdayMonthDay(now, calendar)).toUpper());
    if (today.costUSD) {
        cost_->setText(qText(formattedUSD(*today.costUSD)));
    } else {
        cost_->setText(today.hasUsage ? QStringLiteral("Unpriced") : QStringLiteral("$—"));
    }
    tokens_->setText(today.hasUsage ? qText(formattedTokenCount(today.tokens)) + QStringLiteral(" tokens today")
                                    : QStringLiteral("No usage yet today"));
    setAccessibleName(joinedTexts({ringValue_, ringCaption_, date_, cost_, tokens_, tightest_}));
}

SummaryTiles::SummaryTiles(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent)
    : QWidget(parent), state_(state), environment_(std::move(environment)) {
    setObjectName(QStringLiteral("summaryTiles"));
    // 10 points stand between the tiles' faces. Each surface is as much wider than its face as
    // its shadow is deep, so only the rest of the 10 is spacing; otherwise the faces would lose
    // the width that "Today cost" needs to show whole.
    constexpr double depth = 4;
    auto* row = horizontalStack(this, 10 - static_cast<int>(depth));
    struct Spec {
        PanelColor marker;
        const char* title;
        const char* name;
    } const specs[] = {{PanelColor::panelCoral, "Today cost", "tile.cost"},
                       {PanelColor::panelCyan, "Windows", "tile.windows"},
                       {PanelColor::panelGreen, "Sources", "tile.sources"}};
    for (size_t i = 0; i < 3; ++i) {
        auto* content = new QWidget;
        auto* stack = verticalStack(content, 5, QMargins(10, 10, 10, 10));
        auto* header = new QWidget;
        auto* headerRow = horizontalStack(header, 5);
        headerRow->addWidget(new MarkerSquare(specs[i].marker, 7), 0, Qt::AlignVCenter);
        headerRow->addWidget(new Eyebrow(QString::fromLatin1(specs[i].title), PanelColor::panelInkSecondary), 1,
                             Qt::AlignVCenter);
        stack->addWidget(header);
        const QString name = QString::fromLatin1(specs[i].name);
        tiles_[i].value = panelText({}, monoFont(17, true), PanelColor::panelInk);
        tiles_[i].value->setObjectName(name + QStringLiteral(".value"));
        tiles_[i].value->setMinimumScale(0.6);
        tiles_[i].caption = panelText({}, groteskFont(10.5, QFont::Normal), PanelColor::panelInkSecondary);
        tiles_[i].caption->setObjectName(name + QStringLiteral(".caption"));
        stack->addWidget(tiles_[i].value);
        stack->addWidget(tiles_[i].caption);
        auto* surface = cardSurface(content, PanelColor::panelInk, depth);
        surface->setObjectName(name);
        row->addWidget(surface, 1);
    }
    for (const auto signal : {&CompanionStateSource::dailyUsageChanged, &CompanionStateSource::localAccountsChanged,
                              &CompanionStateSource::phoneAccountsChanged}) {
        connect(&state_, signal, this, &SummaryTiles::reload);
    }
    reload();
}

void SummaryTiles::reload() {
    const auto today = CompanionDashboard::today(state_.dailyUsage(), environment_.now(), environment_.calendar());
    const auto entries = CompanionAccountEntry::entries(state_.localAccounts(), state_.phoneAccounts());
    int64_t windows = 0;
    for (const CompanionAccountEntry& entry : entries) {
        windows += std::count_if(entry.account.limits.begin(), entry.account.limits.end(),
                                 [](const UsageLimit& limit) { return CompanionDashboard::isMeasurable(limit); });
    }
    tiles_[0].value->setText(today.costUSD ? qText(formattedUSD(*today.costUSD)) : QStringLiteral("$—"));
    tiles_[0].caption->setText(!today.costUSD         ? QStringLiteral("no priced use")
                               : today.costIsOfficial ? QStringLiteral("provider cost")
                                                      : QStringLiteral("local estimate"));
    tiles_[1].value->setText(QString::number(windows));
    tiles_[1].caption->setText(QStringLiteral("live limits"));
    tiles_[2].value->setText(QString::number(entries.size()));
    tiles_[2].caption->setText(QStringLiteral("live providers"));
    for (const Tile& tile : tiles_) {
        tile.value->parentWidget()->setAccessibleName(joinedTexts({tile.value, tile.caption}));
    }
}

PixelColumn::PixelColumn(double fraction, PanelColor color, int cells, QWidget* parent)
    : QWidget(parent), fraction_(fraction), color_(color), cells_(cells) {
    setFixedHeight(46);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PixelColumn::setFraction(double fraction, PanelColor color) {
    if (fraction_ == fraction && color_ == color) return;
    fraction_ = fraction;
    color_ = color;
    update();
}

int PixelColumn::litCells() const {
    const double clamped = fraction_ > 0 ? std::min(fraction_, 1.0) : 0.0;
    int lit = static_cast<int>(std::round(clamped * cells_));
    if (clamped > 0 && lit < 1) lit = 1;
    return lit;
}

void PixelColumn::paintEvent(QPaintEvent*) {
    if (cells_ <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const PanelAppearance appearance = appearanceOf(this);
    const double height = this->height();
    const double cell = (height - 2.0 * (cells_ - 1)) / cells_;
    const int lit = litCells();
    for (int i = 0; i < cells_; ++i) {
        const QRectF box(0, height - (i + 1) * cell - 2.0 * i, width(), cell);
        painter.fillRect(box, resolvedColor(i < lit ? color_ : PanelColor::panelWell, appearance));
    }
}

WeekCard::WeekCard(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent)
    : QWidget(parent), state_(state), environment_(std::move(environment)) {
    setObjectName(QStringLiteral("weekCard"));
    auto* content = new QWidget;
    auto* stack = verticalStack(content, 10, QMargins(14, 14, 14, 14));
    total_ = panelText({}, groteskFont(15, QFont::Bold), PanelColor::panelInk, "week.total");
    header_ =
        new BaselineRow(total_, 16, {new Eyebrow(QStringLiteral("Last 7 days"), PanelColor::panelInkSecondary)}, 0);
    stack->addWidget(header_);
    auto* chart = new QWidget;
    auto* row = horizontalStack(chart, 6);
    for (size_t i = 0; i < columns_.size(); ++i) {
        Column& column = columns_[i];
        column.holder = new QWidget;
        column.holder->setObjectName(QStringLiteral("week.day%1").arg(i));
        auto* cell = verticalStack(column.holder, 5);
        column.bar = new PixelColumn(0, PanelColor::panelAccentWash, 8);
        column.weekday = panelText({}, monoFont(9, false), PanelColor::panelInkTertiary);
        column.weekday->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        cell->addWidget(column.bar);
        cell->addWidget(column.weekday);
        row->addWidget(column.holder, 1, Qt::AlignBottom);
    }
    stack->addWidget(chart);
    holdSurface(this, cardSurface(content));
    connect(&state_, &CompanionStateSource::dailyUsageChanged, this, &WeekCard::reload);
    reload();
}

void WeekCard::reload() {
    const Calendar calendar = environment_.calendar();
    const auto days = CompanionDashboard::days(7, state_.dailyUsage(), environment_.now(), calendar);
    int64_t peak = 1;
    int64_t total = 0;
    for (const auto& day : days) {
        peak = std::max(peak, day.tokens);
        total = saturatingAdd(total, day.tokens);
    }
    total_->setText(qText(formattedTokenCount(total)) + QStringLiteral(" tokens"));
    header_->refresh();
    for (size_t i = 0; i < columns_.size(); ++i) {
        Column& column = columns_[i];
        // The calendar may fail to form a day; a missing day shows as an empty column.
        const bool present = i + days.size() >= columns_.size();
        const bool isToday = i + 1 == columns_.size();
        const auto* day = present ? &days[i + days.size() - columns_.size()] : nullptr;
        const double fraction = day ? static_cast<double>(day->tokens) / static_cast<double>(peak) : 0;
        column.bar->setFraction(fraction, isToday ? PanelColor::panelAccent : PanelColor::panelAccentWash);
        column.weekday->setFont(monoFont(9, isToday));
        column.weekday->setColor(isToday ? PanelColor::panelInk : PanelColor::panelInkTertiary);
        column.weekday->setText(day ? qText(formattedNarrowWeekday(day->date, calendar)) : QString());
        column.holder->setToolTip(day ? qText(formattedAbbreviatedDate(day->date, calendar)) + QStringLiteral(": ") +
                                            qText(formattedTokenCount(day->tokens)) + QStringLiteral(" tokens")
                                      : QString());
    }
}

ClaudeAccessCard::ClaudeAccessCard(CompanionStateSource& state, bool denied, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("claudeAccessCard"));
    auto* content = new QWidget;
    auto* row = horizontalStack(content, 12, QMargins(12, 12, 12, 12));
    row->addWidget(new ProviderSticker(UsageProviderKind::anthropic, 34), 0, Qt::AlignVCenter);
    auto* texts = new QWidget;
    auto* stack = verticalStack(texts, 2);
    auto* title = panelText(QStringLiteral("Claude Code"), groteskFont(15, QFont::Bold), PanelColor::panelInk);
    title->setMinimumWidth(title->sizeHint().width());
    // Wraps rather than cuts the longer declined text short beside the button.
    detail_ = wrappingText({}, groteskFont(11.5, QFont::Normal), PanelColor::panelInkSecondary, "access.detail");
    stack->addWidget(title);
    stack->addWidget(detail_);
    row->addWidget(texts, 1, Qt::AlignVCenter);
    row->addSpacing(6);  // the flexible space before the button is at least 6
    allow_ = new PanelButton({{}, 0, {}, groteskFont(13, QFont::Bold), QMargins(14, 7, 14, 7)}, PanelColor::panelPink,
                             PanelColor::panelInkFixed, 3);
    allow_->setText(QStringLiteral("Allow"));
    allow_->setObjectName(QStringLiteral("access.allow"));
    allow_->setAccessibleName(QStringLiteral("Allow"));
    allow_->setToolTip(
        QStringLiteral("Your keyring will ask to be unlocked. Unlock it so Tallio can keep Claude's limits current."));
    row->addWidget(allow_, 0, Qt::AlignVCenter);
    holdSurface(this, cardSurface(content));
    connect(allow_, &QAbstractButton::clicked, &state, [&state] { state.allowKeychainAccess(); });
    setDenied(denied);
}

void ClaudeAccessCard::setDenied(bool denied) {
    detail_->setText(denied ? QStringLiteral("Keyring access was declined.") : QStringLiteral("Needs keyring access."));
    setAccessibleName(QStringLiteral("Claude Code, ") + detail_->text());
}

ShareCard::ShareCard(CompanionStateSource& state, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("shareCard"));
    auto* label = new QWidget;
    auto* row = horizontalStack(label, 10);
    row->addWidget(new PixelGlyph(QStringLiteral("cloud"), 28, PanelColor::panelInk), 0, Qt::AlignVCenter);
    auto* texts = new QWidget;
    auto* stack = verticalStack(texts, 2);
    auto* title = panelText(QStringLiteral("Share with iPhone"), groteskFont(15, QFont::Bold), PanelColor::panelInk);
    auto* detail = panelText(QStringLiteral("Through your private iCloud."), groteskFont(11.5, QFont::Normal),
                             PanelColor::panelInkSecondary);
    stack->addWidget(title);
    stack->addWidget(detail);
    row->addWidget(texts, 1, Qt::AlignVCenter);
    toggle_ = new PanelToggle(label);
    toggle_->setObjectName(QStringLiteral("share.toggle"));
    toggle_->setAccessibleName(joinedTexts({title, detail}));
    toggle_->setContentsMargins(12, 12, 12, 12);
    toggle_->setOn(state.isSyncEnabled());
    holdSurface(this, cardSurface(toggle_));
    connect(toggle_, &PanelToggle::switchRequested, &state, [&state](bool on) { state.setSyncEnabled(on); });
    connect(&state, &CompanionStateSource::isSyncEnabledChanged, this,
            [this, &state] { toggle_->setOn(state.isSyncEnabled()); });
}

EmptyAccountsCard::EmptyAccountsCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("emptyAccountsCard"));
    auto* content = new QWidget;
    auto* stack = verticalStack(content, 10, QMargins(14, 14, 14, 14));
    auto* eyebrow = new Eyebrow(QStringLiteral("Live limits"), PanelColor::panelInkSecondary);
    auto* text = wrappingText(
        QStringLiteral("Sign in to Claude Code or Codex on this computer, or connect providers on your iPhone."),
        groteskFont(12.5, QFont::Normal), PanelColor::panelInkSecondary);
    stack->addWidget(eyebrow);
    stack->addWidget(text);
    holdSurface(this, cardSurface(content));
    setAccessibleName(joinedTexts({eyebrow, text}));
}

}  // namespace tallio
