#include "panel/PanelEnvironment.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace tallio {

std::optional<double> PanelEnvironment::defaultVisibleScreenHeight() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    return screen->availableGeometry().height();
}

PanelTimeline::PanelTimeline(QWidget* owner, int intervalMilliseconds, std::function<Date()> now,
                             std::function<void(Date)> onTick)
    : QObject(owner), timer_(new QTimer(this)), now_(std::move(now)), onTick_(std::move(onTick)) {
    timer_->setInterval(intervalMilliseconds);
    connect(timer_, &QTimer::timeout, this, &PanelTimeline::tick);
    owner->installEventFilter(this);
    if (owner->isVisible()) timer_->start();
}

bool PanelTimeline::isRunning() const { return timer_->isActive(); }

void PanelTimeline::tick() { onTick_(now_()); }

bool PanelTimeline::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Show) {
        timer_->start();
        tick();  // a timeline starts from the moment its view is drawn
    } else if (event->type() == QEvent::Hide) {
        timer_->stop();
    }
    return false;
}

}  // namespace tallio
