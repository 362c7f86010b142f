#include "model/UsageLimit.h"

namespace tallio {

UsageLimit UsageLimit::decode(const JsonDecoder& decoder) { return decodeFields<UsageLimit>(decoder); }

Json UsageLimit::encode(const CodingPath& path) const { return encodeFields(*this, path); }

std::vector<UsageLimitGroup> groupedLimits(const std::vector<UsageLimit>& limits) {
    std::vector<UsageLimitGroup> groups;
    for (const UsageLimit::Kind kind : allCases<UsageLimit::Kind>()) {
        UsageLimitGroup group{kind, {}};
        for (const UsageLimit& limit : limits) {
            if (limit.kind.value_or(UsageLimit::Kind::window) == kind) group.limits.push_back(limit);
        }
        if (!group.limits.empty()) groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace tallio
