#pragma once

#include "model/Calendar.h"
#include "model/Date.h"

#include <optional>

namespace tallio {

// The start of the local day of each event. Events of a batch mostly share a few days, so
// the interval of the last day found answers most of them without a time zone lookup.
class DayStarts final {
public:
    explicit DayStarts(Calendar calendar);

    const Calendar& calendar() const { return calendar_; }

    Date startOfDay(Date time);

private:
    Calendar calendar_;
    Date start_;
    std::optional<Date> next_;
};

}  // namespace tallio
