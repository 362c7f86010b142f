#pragma once

// The Cursor team usage report read with a team admin key: the request body of one page of
// usage events, and the page that comes back.

#include "model/RecordFields.h"
#include "providers/OrganizationReports.h"
#include "providers/ProviderDocument.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tallio {

// The body of "/teams/filtered-usage-events": a window in milliseconds since 1970 and a page.
struct CursorUsageRequest final {
    int64_t startDate = 0;
    int64_t endDate = 0;
    int64_t page = 1;
    int64_t pageSize = 500;

    // One compact JSON object of the four integers under their own names.
    std::string json() const;
};

// One page of the team's usage events.
struct CursorUsageResponse final {
    struct UsageEvent final {
        struct TokenUsage final {
            int64_t inputTokens = 0;
            int64_t outputTokens = 0;
            int64_t cacheWriteTokens = 0;
            int64_t cacheReadTokens = 0;

            static TokenUsage decode(const JsonDecoder& decoder);
            static constexpr auto fields() {
                return std::tuple{field("inputTokens", &TokenUsage::inputTokens),
                                  field("outputTokens", &TokenUsage::outputTokens),
                                  field("cacheWriteTokens", &TokenUsage::cacheWriteTokens),
                                  field("cacheReadTokens", &TokenUsage::cacheReadTokens)};
            }
        };

        std::optional<TokenUsage> tokenUsage{};
        std::optional<std::string> userEmail{};

        static UsageEvent decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("tokenUsage", &UsageEvent::tokenUsage), field("userEmail", &UsageEvent::userEmail)};
        }
    };

    int64_t totalUsageEventsCount = 0;  // all pages together
    std::vector<UsageEvent> usageEvents{};

    // Over this page's events that carry token usage: input (cache writes and reads included),
    // cached and output tokens; the report's total event count as requests. Throws
    // decodingFailed when token counts overflow.
    AdminTokenTotals totals() const;
    // The first event's e-mail text, else "Team usage".
    std::string email() const;

    static CursorUsageResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() {
        return std::tuple{field("totalUsageEventsCount", &CursorUsageResponse::totalUsageEventsCount),
                          field("usageEvents", &CursorUsageResponse::usageEvents)};
    }
};

}  // namespace tallio
