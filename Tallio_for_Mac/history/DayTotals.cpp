#include "history/DayTotals.h"

#include <cmath>
#include <limits>

namespace tallio {

int64_t DayTotals::clamped(Wide value) {
    if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

void DayTotals::apply(const Figures& f, int sign) {
    const Wide total = Wide(f.uncached) + f.cacheRead + f.cacheWrite + f.output;
    const Wide cacheTokens = Wide(f.cacheRead) + f.cacheWrite;
    events += sign;
    input += sign * (Wide(f.uncached) + cacheTokens);
    cached += sign * cacheTokens;
    output += sign * Wide(f.output);
    requests += sign * Wide(f.requests);
    // SQLite stores a NaN as NULL, so a NaN cost counts as no cost here too.
    if (f.cost && !std::isnan(*f.cost)) {
        pricedEvents += sign;
        if (sign > 0) {
            cost.add(*f.cost);
        } else {
            cost.subtract(*f.cost);
        }
    } else {
        unpriced += sign * total;
    }
    if (f.model) {
        auto entry = models.find(*f.model);
        if (entry == models.end()) entry = models.emplace(std::string(*f.model), ModelTotal{}).first;
        entry->second.tokens += sign * total;
        entry->second.events += sign;
        if (entry->second.events == 0) models.erase(entry);
    }
}

}  // namespace tallio
