// Writes pictures of the panel for people to look at: both pages with realistic accounts, the
// pixel primitives and the panel's pieces, each in both appearances, and the tray images. The
// panel's tests check what these pictures show; this program only draws them.
//
// tallio-panel-pictures [--out DIR]     (DIR defaults to the build's artifacts folder)

#include "history/ProcessMemory.h"
#include "panel/CompanionPanel.h"
#include "panel/MenuBarImage.h"
#include "panel/PanelStyle.h"
#include "panel/PixelGlyphs.h"
#include "panel/PixelPrimitives.h"

#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QVBoxLayout>

#include "FakeCompanionState.h"
#include "PanelFixtures.h"
#include "PanelRendering.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tallio {
namespace {

using test::panelAccount;
using test::panelLimit;
using test::renderAt2x;
using Kind = UsageLimit::Kind;

// Saves each picture as <folder>/<name>.png and remembers the ones that could not be saved.
class PictureFolder final {
public:
    // Holds only the folder path; nothing is created or written until create and save are called.
    explicit PictureFolder(QString path) : path_(std::move(path)) {}

    // QDir::mkpath also makes missing parents and returns true when the folder already exists.
    // main stops before any drawing when this fails.
    bool create() const { return QDir().mkpath(path_); }

    // A null image counts as a failure just as a failed write does. The file is recorded and
    // drawing goes on, so one bad picture does not hide the rest.
    void save(const QImage& image, const std::string& name) {
        // The name gets the folder and a .png suffix, for example
        // "<folder>/panel-dashboard-light.png"; QImage::save picks the format from that suffix.
        const QString file = path_ + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".png");
        if (image.isNull() || !image.save(file)) {
            failed_.push_back(file.toStdString());
            return;
        }
        ++saved_;
    }

    int saved() const { return saved_; }
    const std::vector<std::string>& failed() const { return failed_; }

private:
    QString path_;
    // Counts only pictures that were written; main prints it in its closing line.
    int saved_ = 0;
    // Full paths of the pictures that could not be written. main lists them and exits with 1 when
    // any exist.
    std::vector<std::string> failed_;
};

// Both pages in both appearances, with realistic accounts, each page whole.
void drawPages(PictureFolder& folder) {
    // A fixed time zone and instant make ages, reset times and the weekday come out the same on
    // every run. The dereferences rely on the zone and the date being accepted.
    const Calendar calendar = *Calendar::withTimeZone("Europe/Berlin");
    const Date t = *calendar.date(2026, 12, 12, 15, 0);
    PanelEnvironment environment;
    environment.now = [t] { return t; };
    environment.calendar = [calendar] { return calendar; };
    // The environment's callbacks return these fixed values to the panels built below.
    environment.visibleScreenHeight = [] { return std::optional<double>(1000); };

    // The fifth argument is seconds until the reset: 2 * 3600 + 300 = 7,500 seconds, which the
    // views test reads as "Resets in 2h 5m". A used fraction of 0.37 reads as 63% left.
    UsageLimit session = panelLimit("5h", "5-hour", 0.37, Kind::window, 2 * 3600 + 300, t);
    UsageLimit weekly = panelLimit("7d", "Weekly", 0.62, Kind::window, 3 * 86'400 + 7200, t);
    UsageLimit opus = panelLimit("opus", "Opus", 0.91, Kind::model, 3 * 86'400, t);
    // No reset time is given, and the amounts are set on the following lines.
    UsageLimit extra = panelLimit("extra", "Extra usage", 0.25, Kind::credit, {}, t);
    extra.usedTokens = 1'234;
    extra.totalTokens = 5'000;
    // Counted in cents, 1,234 of 5,000 reads as $12.34 of $50.00, as the views test expects for
    // the same numbers.
    extra.valueUnit = UsageLimit::ValueUnit::currencyCents;
    UsageLimit codexSession = panelLimit("primary", "5-hour", 0.12, Kind::window, 4 * 3600, t);
    UsageLimit codexWeek = panelLimit("secondary", "Weekly", 0.48, Kind::window, 5 * 86'400, t);
    UsageLimit premium = panelLimit("premium", "Premium requests", 0.3, Kind::feature, 20 * 86'400, t);
    premium.usedTokens = 90;
    premium.totalTokens = 300;
    // Only a used count with no total, counted in credits.
    UsageLimit credits = panelLimit("credits", "Credits", 0, Kind::credit);
    credits.usedTokens = 1'250;
    credits.valueUnit = UsageLimit::ValueUnit::credits;

    test::FakeCompanionState state;
    // Every change goes in through one update call, so the panels below are built on the whole set
    // of values at once.
    state.update([&](auto& v) {
        v.localAccounts[UsageProviderKind::anthropic] =
            panelAccount(UsageProviderKind::anthropic, "Max", "dev@example.com", {session, weekly, opus, extra},
                         t.addingSeconds(-90));
        v.localAccounts[UsageProviderKind::openAI] =
            panelAccount(UsageProviderKind::openAI, "prolite", "", {codexSession, codexWeek}, t.addingSeconds(-60));
        v.phoneAccounts[UsageProviderKind::copilot] =
            panelAccount(UsageProviderKind::copilot, "Pro", "", {premium}, t.addingSeconds(-300));
        v.phoneAccounts[UsageProviderKind::openRouter] =
            panelAccount(UsageProviderKind::openRouter, "", "", {credits}, t.addingSeconds(-4000));
        // This provider has an account, so its issue appears in the strip of its account card.
        v.providerIssues[UsageProviderKind::openRouter] = "Couldn’t refresh. Trying again in a few minutes.";
        // This provider has no account, so its issue gets an amber card of its own.
        v.providerIssues[UsageProviderKind::grok] = "Couldn’t refresh. Trying again in a few minutes.";
        // Thirty days of daily rows for two providers fill the week card and today's totals.
        v.dailyUsage = test::panelDailyRows({UsageProviderKind::anthropic, UsageProviderKind::openAI}, 30, t, calendar);
        v.claudeSignIn = ClaudeSignIn::ready;
        v.codexSignInFound = true;
        v.logFolders[CompanionLogSource::claude] = {"/home/u/.claude/projects"};
        v.logFolders[CompanionLogSource::codex] = {"/home/u/.codex/sessions"};
        v.lastAccountsRefresh = t.addingSeconds(-42);
        v.isSyncEnabled = true;
        v.cloudStatus = CloudSyncStatus::synced(t.addingSeconds(-300));
        v.launchAtLogin = true;
        v.lastImportSummary = "Imported 1,204 events from 38 files (2.1M tokens).";
    });
    // Two appearances times two pages gives four pictures.
    for (const auto appearance : {PanelAppearance::light, PanelAppearance::dark}) {
        for (const auto page : {CompanionPanel::Page::dashboard, CompanionPanel::Page::settings}) {
            // The full page, without the scroll limit, so every card shows.
            CompanionPanel panel(state, 4000, page, environment);
            setPanelAppearance(&panel, appearance);
            panel.show();
            // Processing events after show lets the layout settle, so preferredHeight measures the
            // laid-out content.
            QCoreApplication::processEvents();
            panel.resize(CompanionPanel::width, panel.preferredHeight());
            // A second pass applies the new size before the widget is rendered.
            QCoreApplication::processEvents();
            // The name has the form panel-<page>-<appearance>, for example "panel-settings-dark".
            const std::string name = std::string("panel-") +
                                     (page == CompanionPanel::Page::dashboard ? "dashboard" : "settings") +
                                     (appearance == PanelAppearance::dark ? "-dark" : "-light");
            folder.save(test::renderWidget(panel), name);
        }
    }
}

// A sheet of every glyph, the stickers, rings and bars, and the panel's pieces, in both
// appearances.
void drawPrimitives(PictureFolder& folder) {
    for (const auto appearance : {PanelAppearance::light, PanelAppearance::dark}) {
        const bool dark = appearance == PanelAppearance::dark;
        const QColor ink = resolvedColor(PanelColor::panelInk, appearance);
        // The sheet is 364 by 300 points, drawn at ratio 2 into a 728 by 600 image.
        const QImage sheet = renderAt2x(364, 300, [&](QPainter& painter) {
            painter.fillRect(QRectF(0, 0, 364, 300), resolvedColor(PanelColor::panelBackground, appearance));
            const auto& table = pixelGlyphTable();
            // The glyphs sit 14 to a row, 25 apart across and 34 apart down. Glyph 15, for
            // example, lands in column 1 of row 1 at x 33, y 42. Each glyph is drawn twice: in
            // ink, and in the accent colour 16 points lower.
            for (size_t i = 0; i < table.size(); ++i) {
                const double x = 8 + static_cast<double>(i % 14) * 25;
                const double y = 8 + static_cast<double>(i / 14) * 34;
                paintPixelGlyph(painter, QRectF(x, y, 14, 14), table[i].name, ink);
                paintPixelGlyph(painter, QRectF(x, y + 16, 14, 14), table[i].name,
                                resolvedColor(PanelColor::panelAccent, appearance));
            }
            // The stickers run in one row at y 148, 42 apart, each 34 points square.
            for (size_t i = 0; i < allUsageProviderKinds.size(); ++i) {
                paintProviderSticker(painter, QRectF(8 + static_cast<double>(i) * 42, 148, 34, 34),
                                     allUsageProviderKinds[i], resolvedColor(PanelColor::panelInkFixed, appearance));
            }
            // Progress i / 3 gives 0, 1/3, 2/3 and 1. The ring is drawn at the painter's origin,
            // so each one is translated into its cell, and restore undoes the translation before
            // the next.
            for (int i = 0; i < 4; ++i) {
                painter.save();
                painter.translate(8 + i * 84, 196);
                paintPixelRing(painter, QSizeF(76, 76), i / 3.0, 15, 2.2,
                               resolvedColor(PanelColor::panelAccent, appearance),
                               resolvedColor(PanelColor::panelWell, appearance));
                painter.restore();
            }
            for (int i = 0; i < 4; ++i) {
                painter.save();
                painter.translate(8 + i * 88, 280);
                // Shares of 0.05, 0.35, 0.65 and 0.95. Each bar takes levelColor's colour for its
                // share, so the sheet shows the colour of every level.
                const double share = 0.05 + i * 0.3;
                paintBlocksBar(painter, QSizeF(80, 12), share, resolvedColor(levelColor(share), appearance),
                               resolvedColor(PanelColor::panelCard, appearance), ink);
                painter.restore();
            }
        });
        folder.save(sheet, dark ? "panel-primitives-dark" : "panel-primitives-light");

        // The pieces are not shown on screen; they are rendered straight into an image.
        QWidget pieces;
        setPanelAppearance(&pieces, appearance);
        pieces.setAutoFillBackground(true);
        // The layout sets itself on pieces, so every widget added below becomes its child and is
        // destroyed with it at the end of the loop pass.
        auto* layout = new QVBoxLayout(&pieces);
        layout->addWidget(new Eyebrow("Last 7 days", PanelColor::panelInkSecondary));
        auto* card = new PanelLabel("A card on its surface", groteskFont(15, QFont::Bold), PanelColor::panelInk);
        card->setContentsMargins(14, 14, 14, 14);
        layout->addWidget(new PanelSurface(card, PanelColor::panelCard, 4, PanelColor::panelInk, 2));
        layout->addWidget(
            new PanelButton({"refresh", 14, QSizeF(30, 30), {}, {}}, PanelColor::panelCard, PanelColor::panelInk, 3));
        auto* off =
            new PanelToggle(new PanelLabel("Open at login", groteskFont(14, QFont::Bold), PanelColor::panelInk));
        auto* on =
            new PanelToggle(new PanelLabel("Share with iPhone", groteskFont(14, QFont::Bold), PanelColor::panelInk));
        // One switch on and one off, so both states appear in the picture.
        on->setOn(true);
        layout->addWidget(off);
        layout->addWidget(on);
        // The width is fixed at 300; the height is what the layout asks for at that width.
        pieces.resize(300, pieces.sizeHint().height());
        QImage image = renderAt2x(pieces.width(), pieces.height(), [&](QPainter& painter) { pieces.render(&painter); });
        folder.save(image, dark ? "panel-pieces-dark" : "panel-pieces-light");
    }
}

// The tray images with no, one and two rows, and every tray size side by side.
void drawTrayImages(PictureFolder& folder) {
    // Each entry is a picture name and the remaining fractions, one per row of the tray image:
    // none, one or two rows.
    const std::pair<const char*, std::vector<double>> trays[] = {
        {"menubar-empty", {}}, {"menubar-one-row", {0.375}}, {"menubar-two-rows", {0.375, 0.9}}};
    for (const auto& [name, remaining] : trays) {
        // The icon is asked for a 44 by 44 pixmap and saved once per appearance.
        folder.save(menuBarImage(remaining).pixmap(QSize(44, 44)).toImage(), std::string(name) + "-light");
        folder.save(menuBarImage(remaining, PanelAppearance::dark).pixmap(QSize(44, 44)).toImage(),
                    std::string(name) + "-dark");
    }
    // Each picture at its own size: three pictures on a light tray, then the same on a dark one.
    const std::vector<std::vector<double>> pictures{{}, {0.6}, {0.375, 0.9}};
    // Each tray size gets a column 104 wide. There are six rows 104 high: three pictures on a
    // light tray, then the same three on a dark one.
    QImage sizes(static_cast<int>(trayIconSizes.size()) * 104, 6 * 104, QImage::Format_ARGB32_Premultiplied);
    sizes.fill(QColor(220, 218, 213));
    QPainter painter(&sizes);
    // The lower three rows are filled dark, so the dark images are seen against a dark tray.
    painter.fillRect(QRect(0, 3 * 104, sizes.width(), 3 * 104), QColor(40, 40, 40));
    for (size_t i = 0; i < trayIconSizes.size(); ++i) {
        const QSize size(trayIconSizes[i], trayIconSizes[i]);
        for (size_t k = 0; k < pictures.size(); ++k) {
            // A 4-pixel margin inside each 104-pixel cell; the dark copy sits 3 * 104 = 312 pixels
            // lower.
            const int x = 4 + static_cast<int>(i) * 104;
            const int y = 4 + static_cast<int>(k) * 104;
            painter.drawImage(QPoint(x, y), menuBarImage(pictures[k]).pixmap(size).toImage());
            painter.drawImage(QPoint(x, y + 3 * 104),
                              menuBarImage(pictures[k], PanelAppearance::dark).pixmap(size).toImage());
        }
    }
    // The painter is ended before the image is saved, so every drawing step is finished.
    painter.end();
    folder.save(sizes, "menubar-sizes");
}

}  // namespace
}  // namespace tallio

int main(int argc, char** argv) {
    tallio::configureProcessMemory();
    // The default folder comes from a macro that the build defines.
    QString out = QStringLiteral(TALLIO_ARTIFACTS_DIR);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // "--out" needs a value after it. Any other argument, or a final "--out" with nothing
        // after it, prints the usage line and exits with 2.
        if (argument == "--out" && i + 1 < argc) {
            out = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: tallio-panel-pictures [--out DIR]\n");
            return 2;
        }
    }
    // An overwrite flag of 0 keeps a platform the caller has already chosen. It must be set before
    // QApplication is built, which reads it.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // The fonts are loaded before any drawing, so no picture falls back to other fonts.
    if (!tallio::loadPanelFonts()) {
        std::fprintf(stderr, "tallio-panel-pictures: the panel's fonts could not be loaded\n");
        return 1;
    }
    // A fixed locale keeps number and date formatting the same on every machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    tallio::PictureFolder folder(out);
    if (!folder.create()) {
        std::fprintf(stderr, "tallio-panel-pictures: cannot create %s\n", qPrintable(out));
        return 1;
    }
    tallio::drawPages(folder);
    tallio::drawPrimitives(folder);
    tallio::drawTrayImages(folder);
    // Failures are reported only after every picture has been tried.
    for (const std::string& file : folder.failed()) {
        std::fprintf(stderr, "tallio-panel-pictures: could not write %s\n", file.c_str());
    }
    std::printf("%d pictures in %s\n", folder.saved(), qPrintable(out));
    // Exits with 1 when any picture failed, even though the others were written.
    return folder.failed().empty() ? 0 : 1;
}
