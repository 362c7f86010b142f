// Opening the panel: 8 accounts of 6 limits each and a year of daily rows, built, laid out
// and first painted offscreen, timed over several runs; then which views repaint when one
// state property changes. Prints one JSON object.
//
// tallio-panel-bench [--runs N]

#include "history/ProcessMemory.h"
#include "panel/CompanionPanel.h"
#include "panel/FakeCompanionState.h"
#include "panel/PanelFixtures.h"
#include "panel/PanelStyle.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace tallio;

// Counts paint events per named view (the nearest ancestor with an object name among the
// views watched).
class PaintCounter final : public QObject {
public:
    // Hooks every descendant that exists when the counter is made; findChildren does not return
    // the root itself, and widgets created later are not watched.
    explicit PaintCounter(QWidget* root) {
        for (QWidget* widget : root->findChildren<QWidget*>()) widget->installEventFilter(this);
    }
    // Keyed by view name; std::map keeps the keys sorted, so json() prints the views in name
    // order.
    std::map<std::string, int> counts;
    void reset() { counts.clear(); }

protected:
    // Only observes: it returns false every time, so each event still reaches its widget. A paint
    // is charged to the first widget, walking up from the painted one, whose name is watched. A
    // label painted inside heroCard therefore counts once, as heroCard. A paint with no watched
    // ancestor is not counted.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        for (auto* widget = qobject_cast<QWidget*>(watched); widget; widget = widget->parentWidget()) {
            const QString name = widget->objectName();
            // The prefix test gives each account card its own entry, so two cards that repaint
            // show as two keys.
            if (name == u"heroCard" || name == u"summaryTiles" || name == u"weekCard" || name == u"panelHeader" ||
                name == u"panelFooter" || name.startsWith(u"accountCard.") || name == u"shareCard") {
                ++counts[name.toStdString()];
                break;
            }
        }
        return false;
    }
};

// Writes the counts as one JSON object, for example {"heroCard": 1, "weekCard": 2}; an empty map
// gives {}.
std::string json(const std::map<std::string, int>& counts) {
    std::string text = "{";
    for (const auto& [name, count] : counts) {
        // Anything longer than the opening brace means an entry is already written, so every entry
        // but the first is preceded by a comma.
        if (text.size() > 1) text += ", ";
        text += "\"" + name + "\": " + std::to_string(count);
    }
    return text + "}";
}

// Builds one account per provider in allUsageProviderKinds, with six limits each. The accounts
// alternate by position: even positions are local accounts and odd positions are phone accounts.
test::FakeCompanionState::Values benchValues(Date now, const Calendar& calendar) {
    test::FakeCompanionState::Values values;
    int index = 0;
    for (const UsageProviderKind provider : allUsageProviderKinds) {
        std::vector<UsageLimit> limits;
        for (int k = 0; k < 6; ++k) {
            // Per account, limits 0–1 are window limits, 2–3 model limits, 4 a feature limit and 5
            // a credit limit.
            const auto kind = std::vector<UsageLimit::Kind>{UsageLimit::Kind::window,  UsageLimit::Kind::window,
                                                            UsageLimit::Kind::model,   UsageLimit::Kind::model,
                                                            UsageLimit::Kind::feature, UsageLimit::Kind::credit}[k];
            // The fraction cycles through 0.05 to 0.80 in steps of 0.15 and is shifted by the
            // account's position. For example, index 2 and k 5 give 7 % 6 = 1, which is 0.20. The
            // limits reset 1 to 6 hours after now.
            UsageLimit limit = test::panelLimit("limit" + std::to_string(k), "Limit " + std::to_string(k),
                                                0.05 + 0.15 * ((index + k) % 6), kind, 3600.0 * (k + 1), now);
            // Only the feature and credit limits carry token counts: 5,000 and 6,000 of 10,000.
            if (k >= 4) {
                limit.usedTokens = 1'000 * (k + 1);
                limit.totalTokens = 10'000;
            }
            limits.push_back(limit);
        }
        auto account = test::panelAccount(provider, "pro", "dev@example.com", limits, now.addingSeconds(-60));
        if (index % 2 == 0) {
            values.localAccounts[provider] = account;
        } else {
            values.phoneAccounts[provider] = account;
        }
        ++index;
    }
    // Gives one provider an issue message, so that path is laid out too.
    values.providerIssues[UsageProviderKind::grok] = "Couldn’t refresh. Trying again in a few minutes.";
    // A year of daily rows, 365 days, for every provider.
    values.dailyUsage = test::panelDailyRows(
        std::vector<UsageProviderKind>(allUsageProviderKinds.begin(), allUsageProviderKinds.end()), 365, now, calendar);
    values.isSyncEnabled = true;
    // All timestamps are relative to the single now, so they agree with environment.now.
    values.cloudStatus = CloudSyncStatus::synced(now.addingSeconds(-120));
    values.claudeSignIn = ClaudeSignIn::ready;
    values.lastAccountsRefresh = now.addingSeconds(-30);
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    tallio::configureProcessMemory();  // as the application's main sets it
    int runs = 20;
    // Any argument other than "--runs N" exits with status 2, and so does a trailing "--runs" with
    // no value.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc) {
            // atoi returns 0 for text that is not a number, so such input is caught by the check
            // below.
            runs = std::atoi(argv[++i]);
            if (runs <= 0) {
                std::fprintf(stderr, "tallio-panel-bench: --runs needs a positive number\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: tallio-panel-bench [--runs N]\n");
            return 2;
        }
    }
    // Does not overwrite an existing QT_QPA_PLATFORM. It must be set before QApplication is
    // constructed, because the platform is chosen there.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    if (!loadPanelFonts()) {
        std::fprintf(stderr, "tallio-panel-bench: the panel's fonts could not be loaded\n");
        return 1;
    }
    const Calendar calendar = Calendar::current();
    const Date now = Date::now();
    test::FakeCompanionState state;
    state.setValues(benchValues(now, calendar));
    // Read before the repaint checks pop a row, so the count printed is the full set.
    const size_t dailyRows = state.values().dailyUsage.size();
    PanelEnvironment environment;
    environment.now = [now] { return now; };

    std::vector<double> openings;
    for (int run = 0; run < runs + 1; ++run) {
        QElapsedTimer timer;
        timer.start();
        // Each run builds a fresh panel, so the time covers construction, polish, layout and one
        // full render.
        CompanionPanel panel(state, std::nullopt, CompanionPanel::Page::dashboard, environment);
        panel.resize(CompanionPanel::width, panel.preferredHeight());
        panel.ensurePolished();
        panel.layout()->activate();
        // Twice the panel's size at a device pixel ratio of 2, so the render paints at double
        // density.
        QImage image(panel.size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        QPainter painter(&image);
        panel.render(&painter);
        painter.end();
        const double milliseconds = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (run > 0) openings.push_back(milliseconds);  // the first run also loads fonts and caches
    }
    std::sort(openings.begin(), openings.end());
    // The openings vector holds exactly runs entries, so it is never empty. With 20 runs, the
    // median is index 10, the upper middle value, and p90 is index 18.
    const double median = openings[openings.size() / 2];
    const double p90 = openings[openings.size() * 9 / 10];
    const double worst = openings.back();

    // Which views repaint when one property changes, on a shown panel.
    CompanionPanel panel(state, std::nullopt, CompanionPanel::Page::dashboard, environment);
    panel.show();
    // Flushes the first show's paints before the counter is attached, so they are not counted.
    QCoreApplication::processEvents();
    PaintCounter counter(&panel);
    // Flushes leftover events before reset so they are not charged to this change. It then applies
    // the change and processes events again to deliver the repaints it scheduled.
    const auto repaintsAfter = [&](auto change) {
        QCoreApplication::processEvents();
        counter.reset();
        state.update(change);
        QCoreApplication::processEvents();
        return json(counter.counts);
    };
    // The changes build on one another in the same state; isRefreshing, for instance, stays true
    // for the later checks.
    const std::string daily = repaintsAfter([&](auto& v) { v.dailyUsage.pop_back(); });
    const std::string refreshing = repaintsAfter([](auto& v) { v.isRefreshing = true; });
    const std::string cloud = repaintsAfter([&](auto& v) { v.cloudStatus = CloudSyncStatus::syncing(); });
    // An update that changes nothing; {} here means no watched view repainted.
    const std::string unchanged = repaintsAfter([](auto&) {});

    // The account and limit counts and the 50 ms target are fixed literals.
    std::printf(
        "{\"accounts\": 8, \"limitsPerAccount\": 6, \"dailyRows\": %zu, \"runs\": %d,\n"
        " \"openMilliseconds\": {\"median\": %.2f, \"p90\": %.2f, \"worst\": %.2f, \"target\": 50},\n"
        " \"repaintsAfterChange\": {\"dailyUsage\": %s, \"isRefreshing\": %s, \"cloudStatus\": %s, \"nothing\": %s}}\n",
        dailyRows, runs, median, p90, worst, daily.c_str(), refreshing.c_str(), cloud.c_str(), unchanged.c_str());
    return 0;
}
