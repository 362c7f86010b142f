#pragma once

// What every panel view is given besides the state: the clock and calendar it evaluates its
// figures with, the height of the screen it opens on, and the timelines that redraw the
// views whose texts depend on the time.

#include "model/Calendar.h"
#include "model/Date.h"
#include "panel/CompanionStateSource.h"

#include <QObject>

#include <functional>
#include <optional>

class QTimer;
class QWidget;

namespace tallio {

struct PanelEnvironment final {
    std::function<Date()> now = [] { return Date::now(); };
    std::function<Calendar()> calendar = [] { return Calendar::current(); };
    // The height of the main screen's usable area; none without a screen.
    std::function<std::optional<double>()> visibleScreenHeight = defaultVisibleScreenHeight;

    static std::optional<double> defaultVisibleScreenHeight();
};

// Calls `tick` with the present every `interval` while `owner` is shown, from the moment it
// is shown; nothing runs while it is hidden. Tests call tick() to move a timeline on.
class PanelTimeline final : public QObject {
    Q_OBJECT

public:
    PanelTimeline(QWidget* owner, int intervalMilliseconds, std::function<Date()> now,
                  std::function<void(Date)> onTick);

    void tick();
    bool isRunning() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTimer* timer_;
    std::function<Date()> now_;
    std::function<void(Date)> onTick_;
};

}  // namespace tallio
