#include "app/CompanionClock.h"

#include "platform/Timers.h"

namespace tallio {

Date SystemCompanionClock::now() const { return Date::now(); }

Calendar SystemCompanionClock::calendar() const { return Calendar::current(); }

QCoro::Task<> SystemCompanionClock::sleepContinuously(std::chrono::milliseconds duration) {
    return sleepOnBootClock(duration);
}

}  // namespace tallio
