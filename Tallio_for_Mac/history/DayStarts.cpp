#include "history/DayStarts.h"

#include <utility>

namespace tallio {

DayStarts::DayStarts(Calendar calendar) : calendar_(std::move(calendar)) {}

Date DayStarts::startOfDay(Date time) {
    if (next_ && time >= start_ && time < *next_) return start_;
    start_ = calendar_.startOfDay(time);
    // No local day lasts 30 hours, so the day that holds this instant is the next one;
    // in a zone where it does (a repeated date), the cache is simply not used.
    const Date next = calendar_.startOfDay(start_.addingSeconds(30 * 3600));
    next_.reset();
    if (next > start_ && start_ <= time) next_ = next;
    return start_;
}

}  // namespace tallio
