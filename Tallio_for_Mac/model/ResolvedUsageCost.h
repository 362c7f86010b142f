#pragma once

// The cost of a list of daily summaries: reported costs where present, otherwise an
// estimate from the model price tables.

#include "model/DailyUsageSummary.h"

#include <optional>
#include <span>

namespace tallio {

struct ResolvedUsageCost final {
    double amountUSD = 0;
    UsageCostSource source = UsageCostSource::official;

    // Each summary's reported cost (without a source it counts as official); otherwise, for
    // openAI and anthropic summaries with a priced topModel, an estimate of the day's input,
    // cached and output tokens. Summed in list order; estimated when any part is; none when
    // no summary contributes.
    static std::optional<ResolvedUsageCost> resolve(std::span<const DailyUsageSummary> summaries);

    friend bool operator==(const ResolvedUsageCost&, const ResolvedUsageCost&) = default;
};

}  // namespace tallio
