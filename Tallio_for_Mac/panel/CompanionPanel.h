#pragma once

// The panel that drops down from the tray icon: a column 364 wide with the header (title,
// status line, Refresh and page buttons), a scrolling middle showing the dashboard or the
// settings page, and the footer (sharing status, Quit). The panel shows only what the state
// holds and changes it only through the state's operations. Each time it is shown its page
// starts at the top.
//
// The host (a popup under the tray icon, or a plain window) asks preferredHeight() and
// follows preferredHeightChanged; a panel that is itself a window resizes itself.

#include "panel/CompanionStateSource.h"
#include "panel/PanelEnvironment.h"
#include "panel/PanelLayout.h"
#include "panel/PixelPrimitives.h"

#include <QScrollArea>
#include <QWidget>

#include <optional>
#include <string>

namespace tallio {

class SettingsContent;

// The dashboard page: the access and sharing cards when they apply, today's hero card, the
// tiles, the week chart, one card per account and one per provider issue without an account
// (or the empty card when there is neither).
class DashboardContent final : public QWidget {
    Q_OBJECT

public:
    DashboardContent(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent = nullptr);

private:
    void reloadCards();
    void reloadAccounts();

    CompanionStateSource& state_;
    PanelEnvironment environment_;
    QWidget* accessCard_ = nullptr;
    QWidget* shareCard_;
    QWidget* accounts_;
};

class PanelHeader final : public QWidget {
    Q_OBJECT

public:
    PanelHeader(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent = nullptr);

    void setSettingsPage(bool settings);
    PanelColor statusColor() const;
    std::string subtitle(Date now) const;

signals:
    void pageButtonPressed();

private:
    void reloadStatus();

    CompanionStateSource& state_;
    PanelEnvironment environment_;
    PanelLabel* title_;
    MarkerSquare* marker_;
    Eyebrow* subtitle_;
    PanelButton* refresh_;
    PanelButton* page_;
};

class PanelFooter final : public QWidget {
    Q_OBJECT

public:
    PanelFooter(CompanionStateSource& state, PanelEnvironment environment, QWidget* parent = nullptr);

    std::string statusText(Date now) const;

signals:
    void quitRequested();

private:
    void reload();

    CompanionStateSource& state_;
    PanelEnvironment environment_;
    PixelGlyph* cloud_;
    PanelLabel* status_;
};

class CompanionPanel final : public QWidget {
    Q_OBJECT

public:
    enum class Page { dashboard, settings };

    static constexpr int width = 364;

    // `scrollLimit` none derives the largest height of the scrolling middle from the screen.
    explicit CompanionPanel(CompanionStateSource& state, std::optional<double> scrollLimit = std::nullopt,
                            Page page = Page::dashboard, PanelEnvironment environment = {}, QWidget* parent = nullptr);

    Page page() const { return page_; }
    void setPage(Page page);
    // The last measured height of the scrolling content, insets included (420 before the
    // first measurement).
    double contentHeight() const { return contentHeight_; }
    // The largest height of the scrolling middle: the given limit, or the screen's usable
    // height less 140 up to 640, or 640 without a screen.
    double scrollLimit() const;
    // The scrolling middle's height: the content's, up to the limit.
    int scrollHeight() const;
    // Header, scrolling middle and footer.
    int preferredHeight() const;
    QSize sizeHint() const override;

signals:
    void preferredHeightChanged(int height);
    // Quit was pressed; the panel also asks the application to quit.
    void quitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void measure();

    CompanionStateSource& state_;
    PanelEnvironment environment_;
    std::optional<double> scrollLimit_;
    Page page_;
    double contentHeight_ = 420;
    int appliedHeight_ = -1;
    PanelHeader* header_;
    PanelFooter* footer_;
    QScrollArea* scroll_;
    QWidget* content_;
    DashboardContent* dashboard_ = nullptr;
    SettingsContent* settings_ = nullptr;
};

}  // namespace tallio
