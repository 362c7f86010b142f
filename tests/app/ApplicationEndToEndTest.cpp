// The real executable on a private X display with a tray host (tests/support/with-tray-display):
// it imports a generated log tree into its history, shows its tray icon crisp and its tooltip,
// opens the panel on a click with the issues of its failing sign-ins and the panel's own
// background between the cards, switches to the settings page, refuses a second copy without
// touching the history, and quits on its Quit shortcut. And the real executable without a
// display server: it says so and ends, unless its Qt platform needs none.

#include <QColor>
#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QThread>

#include "support/NonRegularFiles.h"
#include "support/TestSupport.h"
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Finished {
    int exitCode = -1;
    QString output;
};

// Runs a helper program to its end (at most `timeout`).
Finished run(const QString& program, const QStringList& arguments, std::chrono::milliseconds timeout = 30s) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Finished finished;
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        process.kill();
        process.waitForFinished();
        finished.output = "timed out: " + program;
        return finished;
    }
    finished.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    finished.output = QString::fromUtf8(process.readAll());
    return finished;
}

bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout.count()) return false;
        QThread::msleep(100);
    }
    return true;
}

QImage screenshot(const fs::path& file) {
    const auto result =
        run("sh", {"-c", QString("xwd -root -silent | /usr/bin/convert xwd:- png:'%1'").arg(file.c_str())});
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    return QImage(QString::fromStdString(file.string()));
}

// The mapped windows of a process, as X reports their geometry.
std::vector<QRect> visibleWindows(qint64 pid) {
    std::vector<QRect> windows;
    const auto ids = run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
    for (const QString& id : ids.output.split('\n', Qt::SkipEmptyParts)) {
        const auto shell = run("xdotool", {"getwindowgeometry", "--shell", id.trimmed()});
        int x = 0, y = 0, width = 0, height = 0;
        for (const QString& line : shell.output.split('\n')) {
            const auto parts = line.split('=');
            if (parts.size() != 2) continue;
            const int value = parts[1].toInt();
            if (parts[0] == "X") x = value;
            if (parts[0] == "Y") y = value;
            if (parts[0] == "WIDTH") width = value;
            if (parts[0] == "HEIGHT") height = value;
        }
        if (width > 1 && height > 1) windows.emplace_back(x, y, width, height);
    }
    return windows;
}

std::optional<QRect> findWindow(qint64 pid, const std::function<bool(const QRect&)>& matches) {
    for (const QRect& window : visibleWindows(pid)) {
        if (matches(window)) return window;
    }
    return std::nullopt;
}

struct Region {
    int dark = 0;   // pixels close to black
    int light = 0;  // pixels clearly brighter than the black root window
    size_t colours = 0;
    int total = 0;
};

Region inspect(const QImage& image, const QRect& rect) {
    Region region;
    std::set<QRgb> colours;
    const QRect inside = rect.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            const int value = colour.value();
            if (value < 40) ++region.dark;
            if (value > 60) ++region.light;
            colours.insert(colour.rgb());
            ++region.total;
        }
    }
    region.colours = colours.size();
    return region;
}

// The panel's background colour in the light appearance (the desktop here is light).
const QColor panelBackgroundLight(255, 250, 239);

bool closeTo(const QColor& a, const QColor& b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

struct Background {
    int insetMismatch = 0;  // pixels of the page's left inset that are not the panel's background
    QString insetColour;    // the first of them
    int gaps = 0;           // runs of rows across the page's centre that show the panel's background
};

// Samples the scrolling middle of the panel (below the header, above the footer): the column
// in the page's 16-pixel left inset, and the page's centre column, whose runs of background
// rows are the gaps between cards.
Background panelBackground(const QImage& image, const QRect& panel) {
    Background result;
    bool inGap = false;
    for (int y = panel.top() + 110; y <= panel.bottom() - 60; ++y) {
        const QColor inset = image.pixelColor(panel.left() + 8, y);
        if (!closeTo(inset, panelBackgroundLight)) {
            if (result.insetMismatch++ == 0) result.insetColour = inset.name();
        }
        const bool background = closeTo(image.pixelColor(panel.center().x(), y), panelBackgroundLight);
        if (background && !inGap) ++result.gaps;
        inGap = background;
    }
    return result;
}

// The panel's width, and the amber of its issue strips and cards.
constexpr int CompanionPanelWidth = 364;
const QColor panelAmber(255, 212, 64);

int countColour(const QImage& image, const QRect& rect, const QColor& colour) {
    int count = 0;
    const QRect inside = rect.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) count += closeTo(image.pixelColor(x, y), colour) ? 1 : 0;
    }
    return count;
}

int differingPixels(const QImage& a, const QImage& b, const QRect& rect) {
    int count = 0;
    const QRect inside = rect.intersected(a.rect()).intersected(b.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) count += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    }
    return count;
}

struct TraySlot {
    QColor background;  // the slot's most common colour
    int strays = 0;     // pixels that are neither the background nor an ink step over it
    QString firstStray;
};

// A tray picture drawn in whole pixels at the slot's own size leaves in the slot only the
// tray's background, the picture's ink (black, or the light ink of a dark tray) and that ink
// at alpha 0.28 over the background; one scaled into the slot by a fraction smears its cells
// into greys between them.
TraySlot inspectTraySlot(const QImage& image, const QRect& rect) {
    TraySlot slot;
    std::map<QRgb, int> counts;
    const QRect inside = rect.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y)];
    }
    if (counts.empty()) return slot;
    slot.background = QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                                 return a.second < b.second;
                             })->first);
    const auto over = [&](const QColor& ink, double alpha) {
        const auto mix = [&](int a, int b) { return static_cast<int>(std::lround(a * alpha + b * (1 - alpha))); };
        return QColor(mix(ink.red(), slot.background.red()), mix(ink.green(), slot.background.green()),
                      mix(ink.blue(), slot.background.blue()));
    };
    std::vector<QColor> allowed{slot.background};
    for (const QColor& ink : {QColor(0, 0, 0), QColor(255, 250, 239)}) {
        allowed.push_back(ink);
        allowed.push_back(over(ink, 0.28));
    }
    for (const auto& [rgb, count] : counts) {
        const QColor colour(rgb);
        if (std::any_of(allowed.begin(), allowed.end(), [&](const QColor& a) { return closeTo(colour, a); })) continue;
        if (slot.strays == 0) slot.firstStray = colour.name();
        slot.strays += count;
    }
    return slot;
}

// A prefix that runs a program in a network namespace of its own, where every provider request
// fails as it does without a network instead of carrying the test's made-up sign-ins to the
// providers; none when this machine allows no such namespace.
std::optional<QStringList> offlinePrefix() {
    for (const QStringList& prefix :
         {QStringList{"unshare", "--net"}, QStringList{"unshare", "--net", "--map-root-user"}}) {
        if (run(prefix[0], prefix.mid(1) + QStringList{"true"}, 10s).exitCode == 0) return prefix;
    }
    return std::nullopt;
}

int64_t importedEvents(const fs::path& database) {
    if (!fs::exists(database)) return 0;
    try {
        SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT count(*) FROM importedUsageEvent").getInt64();
    } catch (const std::exception&) {
        return 0;  // not created or migrated yet
    }
}

std::string contentsOrNothing(const fs::path& file) {
    return fs::exists(file) ? test::readFile(file) : std::string("<none>");
}

TEST(ApplicationEndToEndTest, ImportsShowsTheTrayIconOpensThePanelAndQuits) {
    if (std::getenv("TALLIO_TEST_TRAY_DISPLAY") == nullptr) {
        GTEST_SKIP() << "run through tests/support/with-tray-display";
    }
    test::TempDir root;
    const fs::path home = root / "home";
    const fs::path runtime = root / "runtime";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path dataHome = home / ".local/share";
    const fs::path database = dataHome / "TallioCompanion/usage-history.sqlite";

    const auto tree = run(TALLIO_LOG_TREE, {"--home", QString::fromStdString(home.string()), "--size", "1M"}, 120s);
    ASSERT_EQ(tree.exitCode, 0) << tree.output.toStdString();
    // The generated tree lies in the past; a session of today and yesterday gives the panel's
    // day figures something to show.
    std::string recent;
    for (int n = 0; n < 6; ++n) {
        const QDateTime when = QDateTime::currentDateTimeUtc().addSecs(-600 - n * 14400);
        recent += QString(R"({"type":"assistant","timestamp":"%1","uuid":"e2e-%2","sessionId":"e2e",)"
                          R"("message":{"id":"m-%2","model":"claude-sonnet-4-5","usage":{"input_tokens":%3,)"
                          R"("cache_read_input_tokens":%4,"output_tokens":%5}}})")
                      .arg(when.toString(Qt::ISODateWithMs))
                      .arg(n)
                      .arg(1200 + n * 300)
                      .arg(40000 + n * 5000)
                      .arg(900 + n * 150)
                      .toStdString() +
                  "\n";
    }
    test::writeFile(home / ".claude/projects/-home-e2e-demo/e2e-session.jsonl", recent);
    // Sign-ins of the three command-line tools, whose fetches fail without a network.
    const std::optional<QStringList> offline = offlinePrefix();
    if (offline) {
        test::writeFile(home / ".codex/auth.json", R"({"tokens":{"access_token":"e2e-codex","account_id":"e2e"}})");
        test::writeFile(home / ".claude/.credentials.json",
                        R"({"claudeAiOauth":{"accessToken":"e2e-claude","expiresAt":4102444800000}})");
        test::writeFile(home / ".grok/credentials.json", R"({"access_token":"e2e-grok"})");
    } else {
        std::cout << "no private network namespace here: the application runs without sign-ins\n";
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString(dataHome.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
    environment.insert("XDG_CACHE_HOME", QString::fromStdString((home / ".cache").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    // No session bus: the tray is the XEmbed one that trayer hosts, and no keyring is asked.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString("unix:path=" + (root / "no-bus").string()));
    environment.insert("TZ", "UTC");
    environment.remove("XCTestConfigurationFilePath");

    QProcess app;
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    if (offline) {
        app.start(offline->front(), offline->mid(1) + QStringList{TALLIO_APP});
    } else {
        app.start(TALLIO_APP, {});
    }
    ASSERT_TRUE(app.waitForStarted());
    const qint64 pid = app.processId();

    // The first cycle imports the logs into the history under the temporary data folder.
    EXPECT_TRUE(waitUntil(60s, [&] { return importedEvents(database) > 0; })) << "nothing imported";

    // The tray icon: a small window of the application inside the tray, drawn with the
    // menu-bar picture (dark pixels on the tray's lighter background).
    std::optional<QRect> icon;
    ASSERT_TRUE(waitUntil(20s, [&] {
        icon = findWindow(pid, [](const QRect& r) { return r.width() <= 64 && r.height() <= 64; });
        return icon.has_value();
    })) << "no tray icon window";
    const fs::path artifacts = TALLIO_ARTIFACTS;
    fs::create_directories(artifacts);
    Region iconRegion;
    QImage iconShot;
    EXPECT_TRUE(waitUntil(10s,
                          [&] {
                              iconShot = screenshot(artifacts / "app-tray-icon.png");
                              iconRegion = inspect(iconShot, *icon);
                              return iconRegion.dark >= 10 && iconRegion.light >= 10;
                          }))
        << "icon not drawn: " << iconRegion.dark << " dark, " << iconRegion.light << " light pixels";
    // The tray shows the picture crisp: only the tray's background and the picture's ink steps.
    const TraySlot slot = inspectTraySlot(iconShot, *icon);
    EXPECT_EQ(slot.strays, 0) << "the icon is blurred: " << slot.strays << " pixels such as "
                              << slot.firstStray.toStdString() << " on " << slot.background.name().toStdString();

    // Hovering over the icon shows its tooltip, a small window of the application by the icon.
    const QPoint centre = icon->center();
    for (const QPoint& point : {centre, centre + QPoint(1, 1)}) {
        ASSERT_EQ(run("xdotool", {"mousemove", QString::number(point.x()), QString::number(point.y())}).exitCode, 0);
    }
    EXPECT_TRUE(waitUntil(10s, [&] {
        return findWindow(pid,
                          [&](const QRect& r) {
                              return r != *icon && r.height() <= 60 && r.width() <= 400 &&
                                     r.top() <= icon->bottom() + 60;
                          })
            .has_value();
    })) << "no tooltip after hovering over the icon";

    // A click on the icon opens the panel under it.
    ASSERT_EQ(
        run("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"}).exitCode,
        0);
    std::optional<QRect> panel;
    ASSERT_TRUE(waitUntil(10s, [&] {
        panel = findWindow(pid, [](const QRect& r) { return r.width() >= 300 && r.height() >= 200; });
        return panel.has_value();
    })) << "no panel window after the click";
    EXPECT_GE(panel->top(), icon->bottom()) << "the panel opens under the icon";
    Region panelRegion;
    QImage panelShot;
    EXPECT_TRUE(waitUntil(10s,
                          [&] {
                              panelShot = screenshot(artifacts / "app-tray-panel.png");
                              panelRegion = inspect(panelShot, *panel);
                              return panelRegion.light > panelRegion.total / 2 && panelRegion.colours >= 3;
                          }))
        << "panel not drawn: " << panelRegion.light << " of " << panelRegion.total << " pixels lit, "
        << panelRegion.colours << " colours";

    // The three sign-ins' fetches fail: each provider's issue shows on an amber card.
    const auto findPanel = [&] {
        panel = findWindow(pid, [](const QRect& r) { return r.width() >= 300 && r.height() >= 200; });
        return panel.has_value();
    };
    if (offline) {
        int amber = 0;
        EXPECT_TRUE(waitUntil(30s,
                              [&] {
                                  if (!findPanel()) return false;
                                  panelShot = screenshot(artifacts / "app-tray-panel.png");
                                  amber = countColour(panelShot, *panel, panelAmber);
                                  return amber >= 3 * 2000;
                              }))
            << "the failed fetches' issues are not shown: " << amber << " amber pixels";
    }
    panelShot.copy(*panel).save(QString::fromStdString((artifacts / "app-dashboard.png").string()));

    // Between the header and the footer the panel's own background shows: beside every card
    // (the page's left inset) and in the gaps between two cards, not the desktop's grey.
    Background middle = panelBackground(panelShot, *panel);
    EXPECT_EQ(middle.insetMismatch, 0) << "the left inset shows " << middle.insetColour.toStdString();
    EXPECT_GE(middle.gaps, 3) << "no gap between the cards shows the panel's background";

    // The header's page button (at the right, 16 in from the edge) opens the settings page:
    // most of the page below the header changes, and no amber is left but the header's marker.
    const QPoint pageButton = panel->topLeft() + QPoint(CompanionPanelWidth - 16 - 18, 40);
    ASSERT_EQ(
        run("xdotool", {"mousemove", QString::number(pageButton.x()), QString::number(pageButton.y()), "click", "1"})
            .exitCode,
        0);
    QImage settingsShot;
    EXPECT_TRUE(waitUntil(10s, [&] {
        if (!findPanel()) return false;
        settingsShot = screenshot(artifacts / "app-tray-settings.png");
        const QRect page = panel->adjusted(0, 110, 0, -60);
        return countColour(settingsShot, *panel, panelAmber) < 200 &&
               differingPixels(panelShot, settingsShot, page) > page.width() * page.height() / 5;
    })) << "the settings page did not open";
    settingsShot.copy(*panel).save(QString::fromStdString((artifacts / "app-settings.png").string()));
    middle = panelBackground(settingsShot, *panel);
    EXPECT_EQ(middle.insetMismatch, 0) << "the settings page's inset shows " << middle.insetColour.toStdString();

    // A second start finds the first and leaves without touching the history or settings.
    const fs::path settings = home / ".config/TallioCompanion/settings.ini";
    const std::vector<fs::path> watched{database, fs::path(database.string() + "-wal"), settings};
    std::vector<std::string> before;
    for (const auto& file : watched) before.push_back(contentsOrNothing(file));
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(TALLIO_APP, {});
    ASSERT_TRUE(second.waitForFinished(10000)) << "a second copy kept running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("already running"));
    for (size_t i = 0; i < watched.size(); ++i) {
        EXPECT_EQ(contentsOrNothing(watched[i]), before[i]) << watched[i] << " changed";
    }

    // Quit, with the panel open, through its keyboard shortcut.
    EXPECT_EQ(run("xdotool", {"key", "--clearmodifiers", "ctrl+q"}).exitCode, 0);
    ASSERT_TRUE(app.waitForFinished(15000)) << "the application did not quit";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);

    // Started outside any desktop session it says so and ends, instead of aborting.
    QProcessEnvironment headless = environment;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) headless.remove(name);
    QProcess withoutDisplay;
    withoutDisplay.setProcessEnvironment(headless);
    withoutDisplay.start(TALLIO_APP, {});
    ASSERT_TRUE(withoutDisplay.waitForFinished(10000));
    EXPECT_EQ(withoutDisplay.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(withoutDisplay.exitCode(), 1);
    EXPECT_TRUE(withoutDisplay.readAllStandardError().contains("needs a desktop session"));

    // The history is whole after the quit.
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_GT(db.execAndGet("SELECT count(*) FROM importedUsageEvent").getInt64(), 0);
    EXPECT_GT(db.execAndGet("SELECT count(*) FROM dailyUsage").getInt64(), 0);
}

// The compositor's socket where a client looks for one, refusing the connection; closed when
// it goes.
class BoundSocket final {
public:
    explicit BoundSocket(const fs::path& path) : descriptor_(test::boundUnixSocket(path)) {}
    ~BoundSocket() { ::close(descriptor_); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

private:
    int descriptor_;
};

// Without its display server the application says what is missing and ends (exit status 1),
// rather than letting Qt abort, whichever platforms Qt would try: the -platform argument, else
// QT_QPA_PLATFORM, a list tried in turn, each name with options maybe; xcb needs DISPLAY or a
// -display argument, wayland WAYLAND_DISPLAY or the socket "wayland-0" in XDG_RUNTIME_DIR. A
// platform that needs no display server starts, and so does xcb on a display named on the
// command line (the one this test runs on, which the application's environment does not name):
// the history file it opens at once shows it running. A display that is named but cannot be
// reached is Qt's to report.
TEST(ApplicationWithoutDisplay, SaysTheDesktopSessionIsMissingOrStartsOnAPlatformThatNeedsNone) {
    const char* reachable = std::getenv("DISPLAY");
    ASSERT_NE(reachable, nullptr) << "runs on a display of its own (tests/support/with-tray-display)";
    const QString display = QString::fromLocal8Bit(reachable);
    enum class Outcome { refused, starts, leftToQt };
    enum class WaylandZero { none, socket, file };
    const struct Case {
        std::optional<QString> platform;  // QT_QPA_PLATFORM
        QStringList arguments;
        Outcome outcome;
        WaylandZero waylandZero = WaylandZero::none;  // in XDG_RUNTIME_DIR
    } cases[] = {
        {std::nullopt, {}, Outcome::refused},
        {"xcb", {}, Outcome::refused},
        {"XCB", {}, Outcome::refused},
        {"xcb:nograb", {}, Outcome::refused},
        {"wayland", {}, Outcome::refused},
        {"wayland-egl", {}, Outcome::refused},
        {"wayland;xcb", {}, Outcome::refused},
        {"offscreen", {"-platform", "xcb"}, Outcome::refused},
        {"offscreen", {"--platform", "wayland;xcb"}, Outcome::refused},
        {"offscreen", {}, Outcome::starts},
        {"wayland;offscreen:fontengine=freetype", {}, Outcome::starts},
        {"xcb", {"-platform", "offscreen"}, Outcome::starts},
        {std::nullopt, {"-platform", "minimal"}, Outcome::starts},
        // A display named on the command line counts for xcb, and for xcb only.
        {"xcb", {"-display", display}, Outcome::starts},
        {std::nullopt, {"--display", display}, Outcome::starts},
        {std::nullopt, {"-platform", "xcb", "-display", display}, Outcome::starts},
        {"xcb", {"-display", ""}, Outcome::refused},
        {"wayland", {"-display", display}, Outcome::refused},
        {"xcb", {"-display", ":4093"}, Outcome::leftToQt},
        // The compositor's default socket counts for wayland; a file of that name does not.
        {"wayland", {}, Outcome::leftToQt, WaylandZero::socket},
        {"wayland;xcb", {}, Outcome::leftToQt, WaylandZero::socket},
        {std::nullopt, {}, Outcome::leftToQt, WaylandZero::socket},
        {"wayland", {}, Outcome::refused, WaylandZero::file},
    };
    for (const Case& c : cases) {
        const char* const waylandZero[] = {"", ", wayland-0 a socket", ", wayland-0 a file"};
        const std::string name = c.platform.value_or("(none)").toStdString() + " " +
                                 c.arguments.join(' ').toStdString() + waylandZero[static_cast<int>(c.waylandZero)];
        SCOPED_TRACE(name);
        test::TempDir root;
        const fs::path home = root / "home";
        const fs::path runtime = root / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        std::optional<BoundSocket> waylandSocket;
        if (c.waylandZero == WaylandZero::socket) waylandSocket.emplace(runtime / "wayland-0");
        if (c.waylandZero == WaylandZero::file) test::writeFile(runtime / "wayland-0", "");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XCTestConfigurationFilePath"}) {
            environment.remove(variable);
        }
        if (c.platform) environment.insert("QT_QPA_PLATFORM", *c.platform);
        environment.insert("HOME", QString::fromStdString(home.string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((home / ".local/share").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
        environment.insert("XDG_CACHE_HOME", QString::fromStdString((home / ".cache").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        environment.insert("DBUS_SESSION_BUS_ADDRESS",
                           QString::fromStdString("unix:path=" + (root / "no-bus").string()));
        QProcess app;
        app.setProcessEnvironment(environment);
        app.start(TALLIO_APP, c.arguments);
        ASSERT_TRUE(app.waitForStarted());
        if (c.outcome == Outcome::starts) {
            const fs::path history = home / ".local/share/TallioCompanion/usage-history.sqlite";
            EXPECT_TRUE(waitUntil(20s, [&] { return fs::exists(history) || app.state() == QProcess::NotRunning; }));
            EXPECT_EQ(app.state(), QProcess::Running) << app.readAllStandardError().toStdString();
            EXPECT_TRUE(fs::exists(history));
            app.kill();
            app.waitForFinished();
            continue;
        }
        ASSERT_TRUE(app.waitForFinished(20000));
        const std::string err = app.readAllStandardError().toStdString();
        if (c.outcome == Outcome::leftToQt) {
            EXPECT_EQ(err.find("needs a desktop session"), std::string::npos) << err;
            EXPECT_NE(err.find("no Qt platform plugin could be initialized"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << err;
        EXPECT_EQ(app.exitCode(), 1) << err;
        EXPECT_NE(err.find("Tallio Companion needs a desktop session: "), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace tallio
