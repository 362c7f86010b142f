/*
 * Checks the panel's views against a fake state: the dashboard's card order, issue cards, hero and
 * tile texts, the week card, account card rows, the header and footer across timeline ticks, page
 * switching, scroll heights and settings rows. Each test builds widgets on a FakeCompanionState,
 * changes it through update, and reads back children by their object names, so those names are
 * what ties these tests to the views. The fixture feeds the clock, calendar and screen height
 * through PanelEnvironment callbacks that read its own fields. A test can therefore move `now` or
 * `screenHeight`, and the views see the new value on their next read. Some tests render offscreen
 * and compare pixels sampled at logical points.
 */
#include "panel/AccountCard.h"
#include "panel/CompanionPanel.h"
#include "panel/DashboardCards.h"
#include "panel/SettingsContent.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLocale>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "FakeCompanionState.h"
#include "PanelFixtures.h"
#include "PanelRendering.h"
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

namespace tallio {
namespace {

using test::FakeCompanionState;
using test::panelAccount;
using test::panelLimit;
using Kind = UsageLimit::Kind;

class PanelViewsTest : public ::testing::Test {
protected:
    // The locale is fixed to US English so formatted numbers and dates match the expected strings;
    // the destructor puts back the C locale so later tests do not inherit it.
    PanelViewsTest() {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The callbacks capture this, so a test that changes now, calendar or screenHeight after
        // construction is seen on the views' next call. The environment must not outlive the
        // fixture.
        environment.now = [this] { return now; };
        environment.calendar = [this] { return calendar; };
        environment.visibleScreenHeight = [this] { return screenHeight; };
    }
    ~PanelViewsTest() override { QLocale::setDefault(QLocale::c()); }

    // findChild searches all descendants by object name and returns nullptr when no child of type
    // T has that name.
    template <typename T = QWidget>
    T* child(const QWidget& root, const char* name) {
        return root.findChild<T*>(QString::fromLatin1(name));
    }
    std::string text(const QWidget& root, const char* name) {
        const auto* label = child<QLabel>(root, name);
        // A missing label yields "<missing name>" instead of a crash, so the lookup shows up as a
        // text mismatch in the failing expectation.
        return label ? label->text().toStdString() : "<missing " + std::string(name) + ">";
    }
    // A row for today's start of day with the given token counts. Cost and cost source stay empty
    // unless they are passed.
    DailyUsageSummary todayRow(int64_t input, int64_t output, std::optional<double> cost = {},
                               std::optional<UsageCostSource> source = {}) {
        DailyUsageSummary row;
        row.provider = UsageProviderKind::anthropic;
        row.day = calendar.startOfDay(now);
        row.inputTokens = input;
        row.outputTokens = output;
        row.costUSD = cost;
        row.costSource = source;
        return row;
    }

    Calendar calendar = *Calendar::withTimeZone("Europe/Berlin");
    Date now = *calendar.date(2026, 12, 12, 15, 0);
    std::optional<double> screenHeight = 1000;
    PanelEnvironment environment;
    FakeCompanionState state;
};

// The names of the dashboard's visible cards, top to bottom.
std::vector<std::string> cardOrder(const DashboardContent& page) {
    std::vector<std::string> names;
    const QLayout* stack = page.layout();
    for (int i = 0; i < stack->count(); ++i) {
        const QWidget* widget = stack->itemAt(i)->widget();
        if (!widget || widget->isHidden()) continue;
        if (widget->objectName() == u"accountCards") {
            const QLayout* cards = widget->layout();
            for (int j = 0; j < cards->count(); ++j)
                names.push_back(cards->itemAt(j)->widget()->objectName().toStdString());
        } else {
            names.push_back(widget->objectName().toStdString());
        }
    }
    return names;
}

TEST_F(PanelViewsTest, CardOrderForEachSignInAndSharingCase) {
    // These four cards close the page in every case; only the cards before them change.
    const std::vector<std::string> base{"heroCard", "summaryTiles", "weekCard", "emptyAccountsCard"};
    struct Case {
        ClaudeSignIn signIn;
        bool sharing;
        std::vector<std::string> prefix;
    } cases[] = {
        {ClaudeSignIn::unknown, true, {}},
        {ClaudeSignIn::notFound, true, {}},
        {ClaudeSignIn::ready, true, {}},
        {ClaudeSignIn::expired, true, {}},
        {ClaudeSignIn::ready, false, {"shareCard"}},
        {ClaudeSignIn::needsApproval, true, {"claudeAccessCard"}},
        {ClaudeSignIn::denied, false, {"claudeAccessCard", "shareCard"}},
    };
    // One page serves all the cases, so each case also checks that the page rebuilds its order on
    // a state update.
    DashboardContent page(state, environment);
    for (const Case& c : cases) {
        state.update([&](auto& v) {
            v.claudeSignIn = c.signIn;
            v.isSyncEnabled = c.sharing;
        });
        std::vector<std::string> expected = c.prefix;
        // For example, declined access with sharing off gives claudeAccessCard, shareCard,
        // heroCard, summaryTiles, weekCard, emptyAccountsCard.
        expected.insert(expected.end(), base.begin(), base.end());
        EXPECT_EQ(cardOrder(page), expected) << static_cast<int>(c.signIn) << " " << c.sharing;
    }
    state.update([](auto& v) { v.claudeSignIn = ClaudeSignIn::needsApproval; });
    EXPECT_EQ(text(page, "access.detail"), "Needs keyring access.");
    state.update([](auto& v) { v.claudeSignIn = ClaudeSignIn::denied; });
    EXPECT_EQ(text(page, "access.detail"), "Keyring access was declined.");
    {
        // At the page's width the declined text is shown whole, on a second line if need be.
        page.resize(CompanionPanel::width - 32, page.heightForWidth(CompanionPanel::width - 32));
        page.show();
        QCoreApplication::processEvents();
        const auto* detail = child<QLabel>(page, "access.detail");
        // The number of lines is estimated as the label's height divided by the line spacing, or 1
        // when it does not wrap. A label 200 wide with 2 lines holds text 350 wide, because 400 is
        // at least 350.
        const int lines = detail->wordWrap() ? detail->height() / QFontMetrics(detail->font()).lineSpacing() : 1;
        EXPECT_GE(detail->width() * lines, QFontMetrics(detail->font()).horizontalAdvance(detail->text()))
            << "the declined text is cut short";
        page.hide();
    }
    auto* allow = child<QAbstractButton>(page, "access.allow");
    EXPECT_EQ(allow->toolTip().toStdString(),
              "Your keyring will ask to be unlocked. Unlock it so Tallio can keep Claude's limits current.");
    QTest::mouseClick(allow, Qt::LeftButton, {}, QPoint(5, 5));
    // Two clicks must make two calls: the button does not drop a press while an earlier request is
    // pending.
    QTest::mouseClick(allow, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(state.calls.allowKeychainAccess, 2);  // each press starts its own request

    // One local account and two phone accounts. The last three cards still follow provider order,
    // not where each account came from.
    state.update([&](auto& v) {
        v.localAccounts[UsageProviderKind::openAI] = panelAccount(UsageProviderKind::openAI, "plus", "", {}, now);
        v.phoneAccounts[UsageProviderKind::kimi] = panelAccount(UsageProviderKind::kimi, "", "", {}, now);
        v.phoneAccounts[UsageProviderKind::anthropic] = panelAccount(UsageProviderKind::anthropic, "", "", {}, now);
    });
    EXPECT_EQ(cardOrder(page).back(), "accountCard.kimi");
    const auto order = cardOrder(page);
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
              (std::vector<std::string>{"accountCard.anthropic", "accountCard.openAI", "accountCard.kimi"}));
}

// A provider whose sign-in was found but whose fetch failed has no account yet: its issue text
// still reaches the page, on an amber card with its sticker, in the cards' provider order.
// Providers with an account keep their card, which carries the issue in its strip.
TEST_F(PanelViewsTest, IssuesOfProvidersWithoutAnAccountAreShown) {
    const std::string failed = "Couldn’t refresh. Trying again in a few minutes.";
    const std::string expired = "Sign-in expired. Run claude once to renew it.";
    struct Case {
        const char* name;
        std::vector<UsageProviderKind> local;
        std::vector<UsageProviderKind> phone;
        std::map<UsageProviderKind, std::string> issues;
        std::vector<std::string> accounts;  // the cards after the week card
    } cases[] = {
        {"nothing", {}, {}, {}, {"emptyAccountsCard"}},
        {"three failed sign-ins",
         {},
         {},
         {{UsageProviderKind::grok, failed},
          {UsageProviderKind::openAI, failed},
          {UsageProviderKind::anthropic, expired}},
         {"issueCard.anthropic", "issueCard.openAI", "issueCard.grok"}},
        {"one account, two issues",
         {UsageProviderKind::openAI},
         {},
         {{UsageProviderKind::openAI, failed}, {UsageProviderKind::grok, failed}},
         {"accountCard.openAI", "issueCard.grok"}},
        {"the phone's account keeps the issue",
         {},
         {UsageProviderKind::anthropic},
         {{UsageProviderKind::anthropic, expired}},
         {"accountCard.anthropic"}},
    };
    DashboardContent page(state, environment);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.update([&](auto& v) {
            // Both account maps are cleared in each case so that accounts from an earlier case do
            // not carry over.
            v.localAccounts.clear();
            v.phoneAccounts.clear();
            for (const auto provider : c.local) v.localAccounts[provider] = panelAccount(provider, "", "", {}, now);
            for (const auto provider : c.phone) v.phoneAccounts[provider] = panelAccount(provider, "", "", {}, now);
            v.providerIssues = c.issues;
        });
        const auto order = cardOrder(page);
        // Asserted before slicing, so end() minus the expected count never reaches before begin().
        ASSERT_GE(order.size(), c.accounts.size());
        EXPECT_EQ(std::vector<std::string>(order.end() - static_cast<std::ptrdiff_t>(c.accounts.size()), order.end()),
                  c.accounts);
        for (const auto& [provider, issue] : c.issues) {
            const std::string name = std::string(rawValue(provider));
            const auto* card = child<QWidget>(page, ("issueCard." + name).c_str());
            const auto* accountCard = child<QWidget>(page, ("accountCard." + name).c_str());
            ASSERT_TRUE(card || accountCard) << name;
            // When the provider has an account, its issue is read from the card's strip, and no
            // issue card is checked.
            if (accountCard) {
                EXPECT_EQ(text(*accountCard, "account.issueText"), issue);
                continue;
            }
            EXPECT_EQ(text(*card, "issue.name"), AccountCard::providerName(provider));
            EXPECT_EQ(text(*card, "issue.text"), issue);
            EXPECT_TRUE(child<QLabel>(*card, "issue.text")->wordWrap());
            const auto* sticker = card->findChild<ProviderSticker*>();
            ASSERT_NE(sticker, nullptr);
            EXPECT_EQ(sticker->provider(), provider);
            EXPECT_EQ(card->accessibleName().toStdString(), AccountCard::providerName(provider) + ", " + issue);
            // Amber inside the card's ink edge, as the account card's strip.
            page.resize(CompanionPanel::width - 32, page.heightForWidth(CompanionPanel::width - 32));
            page.show();
            QCoreApplication::processEvents();
            // renderWidget takes a non-const widget; the lookup gave a const pointer.
            auto* shown = const_cast<QWidget*>(card);
            const QImage image = test::renderWidget(*shown);
            // Point (4, 4) lies inside the amber fill and (1, 1) on the ink edge; at ratio 2 these
            // are device pixels (8, 8) and (2, 2). Both are compared with the light appearance's
            // colours.
            EXPECT_TRUE(test::sameColor(test::sample(image, 4, 4),
                                        resolvedColor(PanelColor::panelAmber, PanelAppearance::light)));
            EXPECT_TRUE(test::sameColor(test::sample(image, 1, 1),
                                        resolvedColor(PanelColor::panelInk, PanelAppearance::light)));
            page.hide();
        }
    }
}

// On Linux the machine is not a Mac and its keyring is not the Keychain: no text the panel
// shows, as words, tooltips or accessible names, on either page and in each sign-in case,
// says otherwise. The phone and its cloud keep their names.
TEST_F(PanelViewsTest, ShownTextsNameThisComputerAndItsKeyring) {
    // The word boundaries match "mac" only as a whole word, so "machine" does not match; the other
    // alternatives match anywhere in a text, in any case.
    const QRegularExpression apple(QStringLiteral("\\bmac\\b|macos|keychain|always allow"),
                                   QRegularExpression::CaseInsensitiveOption);
    // Every offending text is collected first, so one failure lists them all.
    std::set<std::string> found;
    // Three sign-in cases, with and without an account, on both pages: twelve panels in all.
    for (const auto signIn : {ClaudeSignIn::needsApproval, ClaudeSignIn::denied, ClaudeSignIn::notFound}) {
        for (const bool withAccount : {false, true}) {
            state.update([&](auto& v) {
                v.claudeSignIn = signIn;
                v.localAccounts.clear();
                if (withAccount) {
                    v.localAccounts[UsageProviderKind::openAI] =
                        panelAccount(UsageProviderKind::openAI, "plus", "a@b.c", {}, now);
                }
            });
            for (const auto page : {CompanionPanel::Page::dashboard, CompanionPanel::Page::settings}) {
                CompanionPanel panel(state, std::nullopt, page, environment);
                QList<QWidget*> widgets = panel.findChildren<QWidget*>();
                // findChildren does not return the panel itself, so it is added to check its own
                // tooltip and name.
                widgets.push_back(&panel);
                for (const QWidget* widget : widgets) {
                    QStringList texts{widget->toolTip(), widget->accessibleName()};
                    // Only labels add their visible text; every other widget is checked through
                    // its tooltip and accessible name.
                    if (const auto* label = qobject_cast<const QLabel*>(widget)) texts.push_back(label->text());
                    for (const QString& text : texts) {
                        if (text.contains(apple)) found.insert(text.toStdString());
                    }
                }
            }
        }
    }
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST_F(PanelViewsTest, ShareCardAsksTheStateAndFollowsIt) {
    DashboardContent page(state, environment);
    auto* toggle = child<PanelToggle>(page, "share.toggle");
    ASSERT_NE(toggle, nullptr);
    // The click asks the state to turn sharing on, yet the switch stays off until the state
    // reports the change.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(20, 20));  // on the glyph or the texts
    EXPECT_EQ(state.calls.setSyncEnabled, std::vector<bool>{true});
    EXPECT_FALSE(toggle->isOn());
    EXPECT_EQ(toggle->accessibleName().toStdString(), "Share with iPhone, Through your private iCloud.");
    state.update([](auto& v) { v.isSyncEnabled = true; });
    // Once the state says sharing is on, the card is hidden.
    EXPECT_TRUE(child<QWidget>(page, "shareCard")->isHidden());
}

TEST_F(PanelViewsTest, HeroAndTiles) {
    struct Case {
        const char* name;
        std::vector<DailyUsageSummary> rows;
        std::vector<UsageLimit> limits;
        UsageProviderKind provider;
        std::vector<std::string> hero;   // value, caption, cost, tokens, tightest
        std::vector<std::string> tiles;  // cost, caption, windows, sources
    } cases[] = {
        {"nothing",
         {},
         {},
         UsageProviderKind::anthropic,
         {"—", "TODAY", "$—", "No usage yet today", ""},
         {"$—", "no priced use", "0", "0"}},
        {"today without cost",
         {todayRow(1'200, 300)},
         {},
         UsageProviderKind::anthropic,
         {"—", "TODAY", "Unpriced", "1.5k tokens today", ""},
         {"$—", "no priced use", "0", "0"}},
        {"official cost",
         {todayRow(10, 0, 1.5)},
         {},
         UsageProviderKind::anthropic,
         {"—", "TODAY", "$1.50", "10 tokens today", ""},
         {"$1.50", "provider cost", "0", "0"}},
        {"estimated cost",
         {todayRow(10, 0, 0.004, UsageCostSource::estimated)},
         {},
         UsageProviderKind::anthropic,
         {"—", "TODAY", "$0.004", "10 tokens today", ""},
         {"$0.004", "local estimate", "0", "0"}},
        {"tightest Claude",
         {},
         {panelLimit("w", "5-hour", 0.37, Kind::window)},
         UsageProviderKind::anthropic,
         {"63%", "LEFT", "$—", "No usage yet today", "Tightest: Claude · 5-hour"},
         {"$—", "no priced use", "1", "1"}},
        {"tightest OpenRouter",
         {},
         {panelLimit("w", "Credits", 1.2, std::nullopt)},
         UsageProviderKind::openRouter,
         {"0%", "LEFT", "$—", "No usage yet today", "Tightest: Router · Credits"},
         {"$—", "no priced use", "1", "1"}},
        {"only a credit limit",
         {},
         {[] {
             // The limit is built inline so the case list can hold one value with its amounts set:
             // 5 of 10 used.
             UsageLimit credit = panelLimit("c", "Balance", 0.5, Kind::credit);
             credit.usedTokens = 5;
             credit.totalTokens = 10;
             return credit;
         }()},
         UsageProviderKind::kimi,
         {"—", "TODAY", "$—", "No usage yet today", ""},
         {"$—", "no priced use", "1", "1"}},
    };
    DashboardContent page(state, environment);
    for (const Case& c : cases) {
        state.update([&](auto& v) {
            v.dailyUsage = c.rows;
            // Accounts are cleared in each case and added only when the case has limits, so
            // "nothing" really has no account.
            v.localAccounts.clear();
            if (!c.limits.empty()) v.localAccounts[c.provider] = panelAccount(c.provider, "", "", c.limits, now);
        });
        // A hidden tightest line counts as "", which keeps the case lists short. A used fraction
        // of 0.37 gives 63% left; a fraction of 1.2 is clamped to 0%.
        const auto* tightest = child<QLabel>(page, "hero.tightest");
        EXPECT_EQ((std::vector<std::string>{text(page, "hero.value"), text(page, "hero.caption"),
                                            text(page, "hero.cost"), text(page, "hero.tokens"),
                                            tightest->isHidden() ? "" : tightest->text().toStdString()}),
                  c.hero)
            << c.name;
        EXPECT_EQ((std::vector<std::string>{text(page, "tile.cost.value"), text(page, "tile.cost.caption"),
                                            text(page, "tile.windows.value"), text(page, "tile.sources.value")}),
                  c.tiles)
            << c.name;
    }
    // The date comes from the fixture's fixed clock and calendar, in capitals.
    EXPECT_EQ(text(page, "hero.date"), "SATURDAY, DEC 12");
    auto* hero = child<QWidget>(page, "heroCard");
    // The hero's accessible name joins its visible texts with ", " from the last case: value,
    // caption, date, cost and tokens, with no tightest line.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(hero)->text(QAccessible::Name).toStdString(),
              "—, TODAY, SATURDAY, DEC 12, $—, No usage yet today");

    // At the page's width the tiles' faces stand 10 apart and every title shows whole.
    page.resize(CompanionPanel::width - 32, page.sizeHint().height());
    page.show();
    QCoreApplication::processEvents();
    const auto* cost = child<PanelSurface>(page, "tile.cost");
    const auto* windows = child<PanelSurface>(page, "tile.windows");
    // The gap is measured from the end of the cost tile's face, not from the end of the whole
    // widget.
    EXPECT_EQ(windows->x() - (cost->x() + cost->faceRect().width()), 10);
    for (const char* tile : {"tile.cost", "tile.windows", "tile.sources"}) {
        const auto* title = child<QWidget>(page, tile)->findChild<Eyebrow*>();
        ASSERT_NE(title, nullptr) << tile;
        EXPECT_GE(title->width(), QFontMetrics(title->font()).horizontalAdvance(title->text()))
            << title->text().toStdString() << " is cut short";
    }
}

TEST_F(PanelViewsTest, WeekCard) {
    struct Case {
        // The case lists give each day's input tokens, oldest first; index 6 is today.
        std::vector<int64_t> tokens;  // oldest first
        std::vector<int> lit;
        const char* total;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, "0 tokens"},
        {{0, 0, 0, 0, 0, 0, 500}, {0, 0, 0, 0, 0, 0, 8}, "500 tokens"},
        {{10, 0, 0, 0, 0, 0, 1000}, {1, 0, 0, 0, 0, 0, 8}, "1.0k tokens"},
        {{4375, 5000, 0, 0, 0, 0, 10000}, {4, 4, 0, 0, 0, 0, 8}, "19.4k tokens"},
    };
    WeekCard card(state, environment);
    for (const Case& c : cases) {
        state.update([&](auto& v) {
            v.dailyUsage.clear();
            for (int i = 0; i < 7; ++i) {
                // A day with no tokens gets no row at all, so the card has to handle missing days
                // as well as zero days.
                if (c.tokens[i] == 0) continue;
                DailyUsageSummary row;
                // Day i lies i − 6 days from now, so day 0 is six days ago.
                row.day = calendar.startOfDay(*calendar.dateByAddingDays(i - 6, now));
                row.inputTokens = c.tokens[i];
                v.dailyUsage.push_back(row);
            }
        });
        EXPECT_EQ(text(card, "week.total"), c.total);
        for (int i = 0; i < 7; ++i) {
            const auto* column = child<QWidget>(card, ("week.day" + std::to_string(i)).c_str());
            EXPECT_EQ(column->findChild<PixelColumn*>()->litCells(), c.lit[i]) << c.total << " day " << i;
        }
    }
    // Only today's column has the accent colour; older days take the wash colour. The tooltip and
    // the day letter come from the last case's 10,000 tokens on the fixed Saturday.
    const auto* today = child<QWidget>(card, "week.day6");
    EXPECT_EQ(today->findChild<PixelColumn*>()->color(), PanelColor::panelAccent);
    EXPECT_EQ(child<QWidget>(card, "week.day0")->findChild<PixelColumn*>()->color(), PanelColor::panelAccentWash);
    EXPECT_EQ(today->toolTip().toStdString(), "Dec 12, 2026: 10.0k tokens");
    EXPECT_EQ(today->findChild<QLabel*>()->text().toStdString(), "S");
}

TEST_F(PanelViewsTest, AccountCardTexts) {
    struct BadgeCase {
        UsageProviderKind provider;
        const char* plan;
        const char* badge;
    } badges[] = {
        {UsageProviderKind::openAI, "pro_lite", "Pro 5x"},   {UsageProviderKind::openAI, "Pro Lite", "Pro 5x"},
        {UsageProviderKind::openAI, "prolite", "Pro 5x"},    {UsageProviderKind::openAI, "PRO", "Pro 20x"},
        {UsageProviderKind::openAI, "pro-lite", "pro-lite"}, {UsageProviderKind::openAI, "plus", "plus"},
        {UsageProviderKind::anthropic, "pro", "pro"},        {UsageProviderKind::anthropic, "", ""},
    };
    for (const BadgeCase& c : badges) {
        // The plan spellings "pro_lite", "Pro Lite" and "prolite" all map to one badge, and "PRO"
        // maps regardless of case. "pro-lite", other plans, and other providers' plans pass
        // through unchanged.
        EXPECT_EQ(AccountCard::planBadge(panelAccount(c.provider, c.plan, "", {}, now)), c.badge) << c.plan;
    }
    struct OriginCase {
        CompanionAccountOrigin origin;
        const char* email;
        double age;
        const char* line;
    } origins[] = {
        {CompanionAccountOrigin::iPhone, "", 45, "From iPhone · 45s ago"},
        {CompanionAccountOrigin::iPhone, "a@b.c", 3 * 3600, "From iPhone · 3h ago"},
        {CompanionAccountOrigin::mac, "a@b.c", 50, "a@b.c · This computer"},
        {CompanionAccountOrigin::mac, "", 50, "This computer"},
    };
    // A phone account shows its age and hides its email. An account from this computer shows the
    // email when there is one.
    for (const OriginCase& c : origins) {
        const CompanionAccountEntry entry{
            panelAccount(UsageProviderKind::anthropic, "", c.email, {}, now.addingSeconds(-c.age)), c.origin};
        EXPECT_EQ(AccountCard::originLine(entry, now), c.line);
    }

    // The origin line moves on at the next 30-second tick, not continuously.
    const CompanionAccountEntry phone{
        panelAccount(UsageProviderKind::openAI, "prolite", "", {}, now.addingSeconds(-45)),
        CompanionAccountOrigin::iPhone};
    AccountCard card(phone, std::string("Sign-in expired. Run codex once to renew it."), environment);
    EXPECT_EQ(text(card, "account.origin"), "From iPhone · 45s ago");
    EXPECT_EQ(child<QWidget>(card, "account.badge")->accessibleName().toStdString(), "PRO 5X");
    EXPECT_EQ(text(card, "account.noLimits"), "No limits reported yet.");
    EXPECT_EQ(text(card, "account.issueText"), "Sign-in expired. Run codex once to renew it.");
    EXPECT_TRUE(child<QLabel>(card, "account.issueText")->wordWrap());
    // After 20 more seconds the account is 65 seconds old, yet the text keeps "45s" until the
    // timeline ticks and recomputes it as "1m".
    now = now.addingSeconds(20);
    EXPECT_EQ(text(card, "account.origin"), "From iPhone · 45s ago");
    card.findChild<PanelTimeline*>()->tick();
    EXPECT_EQ(text(card, "account.origin"), "From iPhone · 1m ago");
    EXPECT_EQ(card.accessibleName().toStdString(), "OpenAI Codex, From iPhone · 1m ago");
}

TEST_F(PanelViewsTest, HeadingsDividersAndRows) {
    // A window limit with a reset 7,500 seconds away, which reads as 2h 5m, and amounts of 1,200
    // of 5,000.
    UsageLimit amounts = panelLimit("a", "Monthly", 0.24, Kind::window, 7'500, now);
    amounts.usedTokens = 1'200;
    amounts.totalTokens = 5'000;
    UsageLimit cents = panelLimit("c", "Spend", 0.2468, Kind::credit);
    cents.usedTokens = 1'234;
    cents.totalTokens = 5'000;
    cents.valueUnit = UsageLimit::ValueUnit::currencyCents;
    UsageLimit used = panelLimit("u", "Requests", 0.5, Kind::model);
    used.usedTokens = 1'234;
    const UsageAccount account = panelAccount(UsageProviderKind::cursor, "Team", "me@example.com",
                                              {amounts, used, panelLimit("w2", "Weekly", 0.996, std::nullopt), cents,
                                               panelLimit("m2", "Opus", 1.2, Kind::model)},
                                              now);
    // A null issue means the card has no issue strip, as checked below.
    AccountCard card({account, CompanionAccountOrigin::mac}, std::nullopt, environment);
    // Windows (2 rows), then Models (2), then Credits (1).
    const auto headings = card.findChildren<Eyebrow*>(QStringLiteral("account.heading"));
    // The limits are grouped as windows, then models, then credits. A limit with no kind joins the
    // windows. The windows group, which comes first, has no heading, so only two headings exist.
    ASSERT_EQ(headings.size(), 2);
    EXPECT_EQ(headings[0]->text().toStdString(), "MODELS");
    EXPECT_EQ(headings[1]->text().toStdString(), "CREDITS");
    EXPECT_EQ(headings[0]->contentsMargins().top(), 12);
    EXPECT_EQ(card.findChildren<QWidget*>(QStringLiteral("account.divider.inset")).size(), 2);
    EXPECT_EQ(card.findChildren<QWidget*>(QStringLiteral("account.divider")).size(), 2);
    EXPECT_EQ(card.findChild<QWidget*>(QStringLiteral("account.issue")), nullptr);

    const auto rows = card.findChildren<LimitRow*>();
    // Rows come in group order, not the order in which the limits were given.
    ASSERT_EQ(rows.size(), 5);
    struct RowCase {
        const char* title;
        const char* value;
        bool bar;
        const char* reset;
        const char* amount;
    } expected[] = {
        {"Monthly", "76%", true, "Resets in 2h 5m", "1.2k of 5.0k tokens"},
        {"Weekly", "0%", true, "No reset window", nullptr},
        {"Requests", "1.2k tokens", false, "No reset window", nullptr},
        {"Opus", "0%", true, "No reset window", nullptr},
        {"Spend", "75%", true, "No reset window", "$12.34 of $50.00"},
    };
    // A row with a used count and no total shows the count as its value, and has no bar and no
    // "left" label.
    for (int i = 0; i < 5; ++i) {
        const LimitRow& row = *rows[i];
        EXPECT_EQ(text(row, "limit.title"), expected[i].title);
        const auto* percent = child<QLabel>(row, "limit.percent");
        const auto* value = percent ? percent : child<QLabel>(row, "limit.value");
        EXPECT_EQ(value->text().toStdString(), expected[i].value) << i;
        EXPECT_EQ(child<QWidget>(row, "limit.left") != nullptr, expected[i].bar) << i;
        EXPECT_EQ(child<BlocksBar>(row, "limit.bar") != nullptr, expected[i].bar) << i;
        EXPECT_EQ(text(row, "limit.reset"), expected[i].reset) << i;
        const auto* amount = child<QLabel>(row, "limit.amount");
        EXPECT_EQ(amount ? amount->text().toStdString() : "", expected[i].amount ? expected[i].amount : "") << i;
    }
    // 0.996 used reads 0% yet its bar still lights one block.
    EXPECT_EQ(child<BlocksBar>(*rows[1], "limit.bar")->fraction() > 0, true);
    EXPECT_EQ(rows[0]->accessibleName().toStdString(), "Monthly, 76%, left, Resets in 2h 5m, 1.2k of 5.0k tokens");

    // Remaining is one minus used, as a rounded percent clamped to 0–100. 0.125 gives 87.5, which
    // rounds to 88; 0.996 gives 0.4, which rounds to 0; −0.5 clamps to 100; NaN reads as 0.
    struct PercentCase {
        double used;
        int64_t percent;
    } percents[] = {{0.37, 63}, {0.125, 88}, {1, 0}, {1.2, 0}, {-0.5, 100}, {0.996, 0}, {NAN, 0}};
    for (const auto& c : percents) EXPECT_EQ(LimitRow::remainingPercent(panelLimit("x", "x", c.used, {})), c.percent);
}

TEST_F(PanelViewsTest, HeaderAndFooterAcrossTicks) {
    CompanionPanel panel(state, std::nullopt, CompanionPanel::Page::dashboard, environment);
    auto* refresh = child<PanelButton>(panel, "header.refresh");
    auto* marker = child<MarkerSquare>(panel, "header.marker");
    EXPECT_EQ(text(panel, "header.subtitle"), "YOUR AI RUNWAY");
    // The marker is green with no issues, amber with any provider issue, and accent while a
    // refresh runs.
    EXPECT_EQ(marker->color(), PanelColor::panelGreen);
    state.update([](auto& v) { v.providerIssues[UsageProviderKind::openAI] = "x"; });
    EXPECT_EQ(marker->color(), PanelColor::panelAmber);
    state.update([](auto& v) { v.isRefreshing = true; });
    EXPECT_EQ(text(panel, "header.subtitle"), "REFRESHING…");
    EXPECT_EQ(marker->color(), PanelColor::panelAccent);
    EXPECT_EQ(refresh->glyph().toStdString(), "hourglass");
    EXPECT_FALSE(refresh->isEnabled());
    // The button is disabled while refreshing, so the click makes no call.
    QTest::mouseClick(refresh, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(state.calls.refresh.empty());
    state.update([](auto& v) { v.isScanning = true; });
    EXPECT_EQ(text(panel, "header.subtitle"), "READING LOCAL LOGS…");
    state.update([this](auto& v) {
        v.isScanning = false;
        v.isRefreshing = false;
        v.lastAccountsRefresh = now;
    });
    EXPECT_EQ(text(panel, "header.subtitle"), "UPDATED 0S AGO");
    EXPECT_TRUE(refresh->isEnabled());
    EXPECT_EQ(refresh->glyph().toStdString(), "refresh");
    // 61 seconds later the subtitle still reads 0s until its own timeline ticks.
    now = now.addingSeconds(61);
    child<QWidget>(panel, "header.subtitle")->findChild<PanelTimeline*>()->tick();
    EXPECT_EQ(text(panel, "header.subtitle"), "UPDATED 1M AGO");
    QTest::mouseClick(refresh, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_EQ(state.calls.refresh.size(), 1u);
    EXPECT_EQ(state.calls.refresh[0], std::make_tuple(true, true, true));
    EXPECT_EQ(refresh->toolTip().toStdString(), "Refresh");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(refresh)->text(QAccessible::Name).toStdString(), "Refresh");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(child<QWidget>(panel, "footer.quit"))
                  ->text(QAccessible::Name)
                  .toStdString(),
              "Quit");

    // Footer: the status text follows the 30-second ticks and the state.
    auto* footerTimeline = child<QWidget>(panel, "footer.status")->findChild<PanelTimeline*>();
    const Date synced = now;
    struct Step {
        double later;  // seconds after the sync when the tick comes
        bool sharing;
        CloudSyncStatus status;
        const char* text;
    } steps[] = {
        {0, false, CloudSyncStatus::synced(synced), "iPhone sharing is off"},
        {59, true, CloudSyncStatus::synced(synced), "Synced with iPhone just now"},
        {60, true, CloudSyncStatus::synced(synced), "Synced with iPhone 1m ago"},
        {3'599, true, CloudSyncStatus::synced(synced), "Synced with iPhone 59m ago"},
        {7'200, true, CloudSyncStatus::synced(synced), "Synced with iPhone 120m ago"},
        {-30, true, CloudSyncStatus::synced(synced), "Synced with iPhone just now"},
        {0, true, CloudSyncStatus::failed("boom"), "iCloud sync is retrying"},
        {0, true, CloudSyncStatus::disabled(), "Starting iCloud sync…"},
        {0, true, CloudSyncStatus::checkingAccount(), "Syncing with iPhone…"},
        {0, true, CloudSyncStatus::syncing(), "Syncing with iPhone…"},
        {0, true, CloudSyncStatus::unavailable(), "Sign in to iCloud to sync"},
    };
    for (const Step& step : steps) {
        state.update([&](auto& v) {
            v.isSyncEnabled = step.sharing;
            v.cloudStatus = step.status;
        });
        // The clock is moved before the tick, because the text is recomputed only when the
        // timeline ticks.
        now = synced.addingSeconds(step.later);
        footerTimeline->tick();
        EXPECT_EQ(text(panel, "footer.status"), step.text) << step.later;
        // Where it asks to sign in, it says how on this platform.
        const bool asks = step.sharing && step.status == CloudSyncStatus::unavailable();
        EXPECT_EQ(child<QWidget>(panel, "footer.status")->toolTip().toStdString(),
                  asks ? SettingsContent::cloudSignInHow : "")
            << step.text;
        EXPECT_EQ(child<PixelGlyph>(panel, "footer.cloud")->color(),
                  step.sharing ? PanelColor::panelInk : PanelColor::panelInkTertiary);
    }
    // Between ticks the text stays.
    state.update([&](auto& v) { v.cloudStatus = CloudSyncStatus::synced(synced); });
    // The tick at +10 sets "just now". At +100 with no tick, the text stays; the next tick turns
    // it into "1m".
    now = synced.addingSeconds(10);
    footerTimeline->tick();
    now = synced.addingSeconds(100);
    EXPECT_EQ(text(panel, "footer.status"), "Synced with iPhone just now");
    footerTimeline->tick();
    EXPECT_EQ(text(panel, "footer.status"), "Synced with iPhone 1m ago");

    auto* quit = child<QAbstractButton>(panel, "footer.quit");
    EXPECT_EQ(quit->shortcut(), QKeySequence(QKeySequence::Quit));
    QSignalSpy quits(&panel, &CompanionPanel::quitRequested);
    QTest::mouseClick(quit, Qt::LeftButton);
    EXPECT_EQ(quits.size(), 1);
}

TEST_F(PanelViewsTest, PageSwitchAndAppearance) {
    CompanionPanel panel(state, std::nullopt, CompanionPanel::Page::dashboard, environment);
    // Building the panel makes no call; each show asks once, including a show after a hide.
    EXPECT_EQ(state.calls.refreshIfStale, 0);
    panel.show();
    EXPECT_EQ(state.calls.refreshIfStale, 1);
    panel.hide();
    panel.show();
    EXPECT_EQ(state.calls.refreshIfStale, 2);  // every appearance asks
    auto* page = child<PanelButton>(panel, "header.page");
    EXPECT_EQ(text(panel, "header.title"), "Tallio");
    EXPECT_EQ(page->glyph().toStdString(), "gear");
    EXPECT_EQ(page->toolTip().toStdString(), "Settings");
    QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(panel.page(), CompanionPanel::Page::settings);
    EXPECT_EQ(text(panel, "header.title"), "Settings");
    EXPECT_TRUE(child<QWidget>(panel, "header.refresh")->isHidden());
    EXPECT_EQ(page->glyph().toStdString(), "xmark");
    EXPECT_EQ(page->toolTip().toStdString(), "Back");
    EXPECT_EQ(page->accessibleName().toStdString(), "Back to the dashboard");
    QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(panel.page(), CompanionPanel::Page::dashboard);
    EXPECT_FALSE(child<QWidget>(panel, "header.refresh")->isHidden());
    // Timelines run only while the panel is shown.
    auto* subtitle = child<QWidget>(panel, "header.subtitle")->findChild<PanelTimeline*>();
    // A timeline runs while the panel is shown and stops when it hides, so hidden panels do no
    // timed work.
    EXPECT_TRUE(subtitle->isRunning());
    panel.hide();
    EXPECT_FALSE(subtitle->isRunning());
}

// On a desktop the panel keeps the system's palette, whose window colour is not the panel's:
// the scrolling middle must still show the panel's background around and between its cards.
TEST_F(PanelViewsTest, MiddleShowsThePanelsBackgroundUnderTheSystemsPalette) {
    struct Case {
        const char* name;
        QColor systemWindow;
        PanelAppearance appearance;
    } cases[] = {
        {"light desktop", QColor(0xEF, 0xEF, 0xEF), PanelAppearance::light},
        {"dark desktop", QColor(0x35, 0x35, 0x35), PanelAppearance::dark},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto page : {CompanionPanel::Page::dashboard, CompanionPanel::Page::settings}) {
            CompanionPanel panel(state, std::nullopt, page, environment);
            // Only the window colour of the inherited palette changes. The asserts below require
            // the light grey to give the light appearance and the dark grey the dark one.
            QPalette system = panel.palette();
            system.setColor(QPalette::Window, c.systemWindow);
            panel.setPalette(system);
            panel.show();
            QCoreApplication::processEvents();
            ASSERT_EQ(appearanceOf(&panel), c.appearance);
            const QColor background = resolvedColor(PanelColor::panelBackground, c.appearance);
            const QImage image = test::renderWidget(panel);
            const QRect middle = panel.findChild<QScrollArea*>()->geometry();
            ASSERT_GT(middle.height(), 100);
            // The left inset runs beside every card and through every gap between two.
            for (int y = middle.top(); y <= middle.bottom(); y += 4) {
                ASSERT_TRUE(test::sameColor(test::sample(image, 8, y), background))
                    << "page " << static_cast<int>(page) << " y " << y << ": "
                    << test::sample(image, 8, y).name().toStdString();
            }
            if (page == CompanionPanel::Page::dashboard) {
                // Between the hero card's shadow and the tiles, across the page's width.
                const QWidget* hero = child<QWidget>(panel, "heroCard");
                const QWidget* tiles = child<QWidget>(panel, "summaryTiles");
                // Midway between the hero's bottom and the tiles' top, in panel coordinates: a
                // bottom at 200 and a top at 212 give 206.
                const int gap =
                    (hero->mapTo(&panel, QPoint(0, hero->height())).y() + tiles->mapTo(&panel, QPoint(0, 0)).y()) / 2;
                EXPECT_TRUE(test::sameColor(test::sample(image, CompanionPanel::width / 2.0, gap), background))
                    << test::sample(image, CompanionPanel::width / 2.0, gap).name().toStdString();
            }
        }
    }
}

TEST_F(PanelViewsTest, ScrollHeight) {
    // The expected limits fit the screen height less 140, capped at 640. 1000 gives 640; 700 and
    // 600 give 560 and 460. An explicit limit of 300 is used as given, and a missing screen height
    // gives 640.
    struct Case {
        std::optional<double> screen;
        std::optional<double> limit;
        double expectedLimit;
    } cases[] = {
        {1000, std::nullopt, 640}, {700, std::nullopt, 560},          {600, std::nullopt, 460},
        {1000, 300, 300},          {std::nullopt, std::nullopt, 640},
    };
    // Three accounts with two limits each make the dashboard longer than every limit here, so the
    // scroll height equals the limit.
    state.update([this](auto& v) {
        for (const auto provider : {UsageProviderKind::anthropic, UsageProviderKind::openAI, UsageProviderKind::kimi}) {
            v.localAccounts[provider] =
                panelAccount(provider, "", "",
                             {panelLimit("a", "A", 0.1, Kind::window), panelLimit("b", "B", 0.2, Kind::window)}, now);
        }
    });
    for (const Case& c : cases) {
        screenHeight = c.screen;
        CompanionPanel panel(state, c.limit, CompanionPanel::Page::dashboard, environment);
        EXPECT_EQ(panel.scrollLimit(), c.expectedLimit);
        // A dashboard with three accounts is longer than every limit here.
        EXPECT_GT(panel.contentHeight(), 640);
        EXPECT_EQ(panel.scrollHeight(), static_cast<int>(c.expectedLimit));
        EXPECT_EQ(panel.findChild<QScrollArea*>()->height(), static_cast<int>(c.expectedLimit));
    }
    // A short page is shown whole, insets included.
    screenHeight = 1000;
    CompanionPanel panel(state, std::nullopt, CompanionPanel::Page::settings, environment);
    panel.show();
    QCoreApplication::processEvents();
    // The settings page is shorter than the limit, so its scroll height is its own rounded content
    // height.
    const int settingsHeight = static_cast<int>(std::lround(panel.contentHeight()));
    EXPECT_LT(settingsHeight, 640);
    EXPECT_EQ(panel.scrollHeight(), settingsHeight);
    const int shortHeight = panel.preferredHeight();
    QSignalSpy heights(&panel, &CompanionPanel::preferredHeightChanged);
    state.update([](auto& v) { v.errorMessage = "Launch at Login could not be changed: no"; });
    // QTRY_VERIFY keeps processing events until the check passes, since the relayout after the
    // banner appears need not happen inside update.
    QTRY_VERIFY(panel.contentHeight() > settingsHeight);
    ASSERT_FALSE(heights.isEmpty());
    EXPECT_EQ(panel.height(), panel.preferredHeight());  // a panel that is its own window follows
    // The last signal carries the new preferred height, which has to exceed the height before the
    // banner.
    EXPECT_GT(heights.last()[0].toInt(), shortHeight);
}

// Every opening of the panel's window starts at the top of its page, wherever the page was
// scrolled to when the window closed, so the hero card is never cut.
TEST_F(PanelViewsTest, EachOpeningStartsAtTheTop) {
    state.update([this](auto& v) {
        for (const auto provider : {UsageProviderKind::anthropic, UsageProviderKind::openAI, UsageProviderKind::kimi}) {
            v.localAccounts[provider] = panelAccount(provider, "", "", {panelLimit("a", "A", 0.1, Kind::window)}, now);
        }
    });
    // The panel sits inside another widget, standing in for a popup window, so the reset on each
    // opening has to happen when that window shows.
    QWidget window;  // the popup that holds the panel
    auto* panel = new CompanionPanel(state, 300, CompanionPanel::Page::dashboard, environment);
    verticalStack(&window, 0)->addWidget(panel);
    QScrollBar* bar = panel->findChild<QScrollArea*>()->verticalScrollBar();
    for (int opening = 0; opening < 3; ++opening) {
        window.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(bar->value(), 0) << "opening " << opening;
        // Asserted so that setting 200 + opening really moves the bar, and the next opening has
        // something to reset.
        ASSERT_GT(bar->maximum(), 200);
        bar->setValue(200 + opening);
        window.hide();
        QCoreApplication::processEvents();
    }
}

// A page shorter than the limit is shown whole: the scrolling middle is exactly as high as the
// laid-out page, so nothing lies below its bottom edge, whatever the wrapping texts hold.
TEST_F(PanelViewsTest, ShortPagesAreShownWhole) {
    struct Case {
        const char* name;
        CompanionPanel::Page page;
        // Captureless lambdas convert to this function pointer, so each case carries its own
        // change.
        void (*change)(FakeCompanionState::Values&);
    } cases[] = {
        {"settings with a one-line banner", CompanionPanel::Page::settings,
         [](auto& v) { v.errorMessage = "Tallio could not open its local database."; }},
        {"settings with a summary and a long banner", CompanionPanel::Page::settings,
         [](auto& v) {
             v.lastImportSummary =
                 "1503 new events · 52 days updated · 4.5M unpriced tokens · 2 malformed lines skipped";
             v.errorMessage =
                 "Local logs could not be read: Local usage storage is unavailable. The history "
                 "database is in use by another program.";
         }},
        {"dashboard with an issue strip", CompanionPanel::Page::dashboard,
         [](auto& v) {
             v.isSyncEnabled = true;
             v.localAccounts[UsageProviderKind::grok] = panelAccount(UsageProviderKind::grok, "", "", {}, Date{0});
             v.providerIssues[UsageProviderKind::grok] = "Sign-in expired. Run grok once to renew it.";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Values are reset before each case, so no change from an earlier case remains.
        state.setValues({});
        state.update(c.change);
        CompanionPanel panel(state, std::nullopt, c.page, environment);
        panel.show();
        QCoreApplication::processEvents();
        auto* scroll = panel.findChild<QScrollArea*>(QStringLiteral("panelScroll"));
        // The case only counts if the page is shorter than the limit; otherwise a scroll bar would
        // be expected.
        ASSERT_LT(panel.contentHeight(), panel.scrollLimit());
        // The page widget is as tall as the viewport and the bar cannot move, so no part of the
        // page is hidden below.
        EXPECT_EQ(scroll->widget()->height(), scroll->viewport()->height());
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "part of the page lies below the panel";
    }
}

TEST_F(PanelViewsTest, SettingsRows) {
    SettingsContent page(state);
    // A row's state is its detail text (or "-" when hidden), its mark glyph's name and the glyph's
    // colour.
    const auto rowState = [&](const char* name) {
        const auto* row = child<QWidget>(page, name);
        const auto* detail = row->findChild<QLabel*>(QStringLiteral("status.detail"));
        const auto* mark = row->findChild<PixelGlyph*>(QStringLiteral("status.mark"));
        return std::make_tuple(detail->isHidden() ? std::string("-") : detail->text().toStdString(),
                               mark->name().toStdString(), mark->color());
    };
    using Row = std::tuple<std::string, std::string, PanelColor>;
    const Row absent{"-", "xmark", PanelColor::panelInkTertiary};
    const Row found{"-", "check", PanelColor::panelPositive};
    // Before anything is found, all four rows show the absent state.
    for (const char* name : {"found.claudeLogs", "found.codexLogs", "found.claudeSignIn", "found.codexSignIn"}) {
        EXPECT_EQ(rowState(name), absent) << name;
    }
    struct Case {
        ClaudeSignIn signIn;
        Row row;
    } signIns[] = {
        {ClaudeSignIn::unknown, absent},
        {ClaudeSignIn::notFound, {"Not signed in", "xmark", PanelColor::panelInkTertiary}},
        {ClaudeSignIn::needsApproval, {"Needs keyring access", "xmark", PanelColor::panelInkTertiary}},
        {ClaudeSignIn::denied, {"Keyring access declined", "xmark", PanelColor::panelInkTertiary}},
        {ClaudeSignIn::ready, found},
        {ClaudeSignIn::expired, {"Expired: run claude once", "xmark", PanelColor::panelInkTertiary}},
    };
    for (const Case& c : signIns) {
        state.update([&](auto& v) { v.claudeSignIn = c.signIn; });
        EXPECT_EQ(rowState("found.claudeSignIn"), c.row) << static_cast<int>(c.signIn);
    }
    state.update([](auto& v) {
        v.logFolders[CompanionLogSource::codex] = {"/home/u/.codex/sessions"};
        v.codexSignInFound = true;
    });
    // Only the folder and sign-in that were set turn their rows to found; the other log row stays
    // absent.
    EXPECT_EQ(rowState("found.claudeLogs"), absent);
    EXPECT_EQ(rowState("found.codexLogs"), found);
    EXPECT_EQ(rowState("found.codexSignIn"), found);

    // How to sign in to iCloud, only while sharing is on and waits for a sign-in.
    const struct {
        bool sharing;
        CloudSyncStatus status;
        bool shown;
    } signInSteps[] = {
        {false, CloudSyncStatus::unavailable(), false}, {true, CloudSyncStatus::unavailable(), true},
        {true, CloudSyncStatus::synced(now), false},    {true, CloudSyncStatus::unavailable(), true},
        {false, CloudSyncStatus::unavailable(), false},
    };
    for (const auto& step : signInSteps) {
        state.update([&](auto& v) {
            v.isSyncEnabled = step.sharing;
            v.cloudStatus = step.status;
        });
        EXPECT_EQ(child<QWidget>(page, "settings.signIn")->isHidden(), !step.shown) << step.sharing;
    }
    EXPECT_EQ(text(page, "settings.signIn"), SettingsContent::cloudSignInHow);
    EXPECT_NE(text(page, "settings.signIn").find("tallio-companion --sign-in-icloud"), std::string::npos);

    // Both sections stay hidden until their texts are set.
    EXPECT_TRUE(child<QWidget>(page, "settings.lastScan")->isHidden());
    EXPECT_TRUE(child<QWidget>(page, "settings.error")->isHidden());
    EXPECT_EQ(text(page, "settings.privacy"),
              "Prompts, responses, folder paths and sign-ins never leave this computer.");
    state.update([](auto& v) {
        v.lastImportSummary = "Imported 12 events";
        v.errorMessage = "Local logs could not be read: denied";
    });
    EXPECT_FALSE(child<QWidget>(page, "settings.lastScan")->isHidden());
    EXPECT_EQ(text(page, "settings.summary"), "Imported 12 events");
    EXPECT_EQ(text(page, "settings.error"), "Local logs could not be read: denied");
    EXPECT_TRUE(child<QLabel>(page, "settings.error")->wordWrap());

    // The sharing switch hands its change to the state; the login switch calls at once.
    auto* share = child<PanelToggle>(page, "settings.share");
    auto* login = child<PanelToggle>(page, "settings.login");
    QTest::mouseClick(share, Qt::LeftButton, {}, QPoint(5, 20));
    QTest::mouseClick(login, Qt::LeftButton, {}, QPoint(5, 20));
    EXPECT_EQ(state.calls.setSyncEnabled, std::vector<bool>{true});
    EXPECT_EQ(state.calls.setLaunchAtLogin, std::vector<bool>{true});
    // The sharing switch stays off, because the state was asked but its value was not changed.
    EXPECT_FALSE(share->isOn());
    state.update([](auto& v) { v.launchAtLogin = true; });
    EXPECT_TRUE(login->isOn());
    // Rows with wrapping subtitles are exactly as tall as their lines at the page's width.
    page.resize(332, page.heightForWidth(332));
    page.show();
    QCoreApplication::processEvents();
    for (const PanelToggle* row : {share, login}) {
        EXPECT_GT(row->heightForWidth(row->width()), 0);
        EXPECT_EQ(row->height(), row->heightForWidth(row->width()));
    }
    EXPECT_EQ(share->accessibleName().toStdString(),
              "Share with iPhone, Daily history and this computer's limits, through your private iCloud.");
}

// Values no provider should send still draw: fractions that are not numbers, dates at the
// ends of time, counts at the ends of the 64-bit range.
TEST_F(PanelViewsTest, HostileValuesDraw) {
    // A NaN fraction and a reset at infinity.
    UsageLimit nan = panelLimit("n", "Not a number", NAN, Kind::window);
    nan.resetDate = Date{INFINITY};
    // Minus infinity used, and counts at both ends of the 64-bit range, counted in cents.
    UsageLimit huge = panelLimit("h", "Huge", -INFINITY, Kind::credit);
    huge.usedTokens = INT64_MIN;
    huge.totalTokens = INT64_MAX;
    huge.valueUnit = UsageLimit::ValueUnit::currencyCents;
    UsageLimit unmeasured = panelLimit("u", "Used", 0.5, Kind::feature);
    unmeasured.usedTokens = INT64_MAX;
    // Today's row has the largest counts and an infinite cost; a second row has negative counts, a
    // NaN cost and a NaN day.
    DailyUsageSummary row = todayRow(INT64_MAX, INT64_MAX, INFINITY);
    DailyUsageSummary nowhere = todayRow(-5, INT64_MIN, NAN);
    nowhere.day = Date{NAN};
    state.update([&](auto& v) {
        v.localAccounts[UsageProviderKind::zai] =
            panelAccount(UsageProviderKind::zai, std::string(500, 'x'), "", {nan, huge, unmeasured}, Date{-INFINITY});
        v.phoneAccounts[UsageProviderKind::grok] = panelAccount(UsageProviderKind::grok, "", "", {nan}, Date{NAN});
        v.dailyUsage = {row, nowhere};
        // A refresh time far in the past, and a sync time that is NaN.
        v.lastAccountsRefresh = Date{-1e300};
        v.isSyncEnabled = true;
        v.cloudStatus = CloudSyncStatus::synced(Date{NAN});
    });
    CompanionPanel panel(state, std::nullopt, CompanionPanel::Page::dashboard, environment);
    panel.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(test::renderWidget(panel).isNull());
    // The NaN fraction reads as 0% left, as in the percent cases of the headings test.
    EXPECT_EQ(text(panel, "hero.value"), "0%");
    // A NaN sync time gives the same "just now" text as an age under a minute.
    EXPECT_EQ(text(panel, "footer.status"), "Synced with iPhone just now");
    EXPECT_FALSE(text(panel, "header.subtitle").empty());
}

}  // namespace
}  // namespace tallio
