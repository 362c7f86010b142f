#include "model/DailyUsageSummary.h"

#include <charconv>
#include <cmath>

namespace tallio {

std::string dailyUsageSummaryID(UsageProviderKind provider, Date day) {
    std::string id(rawValue(provider));
    id += '-';
    const double seconds = std::trunc(day.unixSeconds());
    if (std::isnan(seconds)) return id + "nan";
    if (std::isinf(seconds)) return id + (seconds < 0 ? "-inf" : "inf");
    // Below 2^63 in magnitude the whole seconds fit in 64 bits (this also writes -0 as 0).
    if (seconds >= -9223372036854775808.0 && seconds < 9223372036854775808.0) {
        return id + std::to_string(static_cast<int64_t>(seconds));
    }
    // Beyond that every double is a whole number; write all of its digits.
    char digits[400];
    const auto result = std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 0);
    return id.append(digits, result.ptr);
}

std::string DailyUsageSummary::id() const { return dailyUsageSummaryID(provider, day); }

DailyUsageSummary DailyUsageSummary::decode(const JsonDecoder& decoder) {
    return decodeFields<DailyUsageSummary>(decoder);
}

Json DailyUsageSummary::encode(const CodingPath& path) const { return encodeFields(*this, path); }

}  // namespace tallio
