#pragma once

#include "model/Calendar.h"
#include "model/Date.h"

#include <QCoroTask>

#include <chrono>

namespace tallio {

// Time as the companion state sees it: the wall clock, the calendar of the user's time zone,
// and a sleep on a clock that keeps running while the machine is suspended. Tests hand the
// state a clock they move by hand.
class CompanionClock {
public:
    virtual ~CompanionClock() = default;
    virtual Date now() const = 0;
    virtual Calendar calendar() const = 0;
    // Resumes on the caller's thread once `duration` has passed, suspended time included.
    virtual QCoro::Task<> sleepContinuously(std::chrono::milliseconds duration) = 0;
};

// The machine's clocks: Date::now(), Calendar::current() and CLOCK_BOOTTIME.
class SystemCompanionClock final : public CompanionClock {
public:
    Date now() const override;
    Calendar calendar() const override;
    QCoro::Task<> sleepContinuously(std::chrono::milliseconds duration) override;
};

}  // namespace tallio
