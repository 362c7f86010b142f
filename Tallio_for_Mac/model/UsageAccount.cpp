#include "model/UsageAccount.h"

namespace tallio {

using Details = UsageAccountDetails;

Details::Credits Details::Credits::decode(const JsonDecoder& decoder) { return decodeFields<Credits>(decoder); }
Json Details::Credits::encode(const CodingPath& path) const { return encodeFields(*this, path); }

Details::RateLimitStatus Details::RateLimitStatus::decode(const JsonDecoder& decoder) {
    return decodeFields<RateLimitStatus>(decoder);
}
Json Details::RateLimitStatus::encode(const CodingPath& path) const { return encodeFields(*this, path); }

Details::ResetCredits Details::ResetCredits::decode(const JsonDecoder& decoder) {
    return decodeFields<ResetCredits>(decoder);
}
Json Details::ResetCredits::encode(const CodingPath& path) const { return encodeFields(*this, path); }

Details::SpendControl Details::SpendControl::decode(const JsonDecoder& decoder) {
    return decodeFields<SpendControl>(decoder);
}
Json Details::SpendControl::encode(const CodingPath& path) const { return encodeFields(*this, path); }

Details Details::decode(const JsonDecoder& decoder) { return decodeFields<Details>(decoder); }
Json Details::encode(const CodingPath& path) const { return encodeFields(*this, path); }

UsageResetCredit UsageResetCredit::decode(const JsonDecoder& decoder) {
    return decodeFields<UsageResetCredit>(decoder);
}
Json UsageResetCredit::encode(const CodingPath& path) const { return encodeFields(*this, path); }

UsageShare UsageShare::decode(const JsonDecoder& decoder) { return decodeFields<UsageShare>(decoder); }
Json UsageShare::encode(const CodingPath& path) const { return encodeFields(*this, path); }

ModelAvailability ModelAvailability::decode(const JsonDecoder& decoder) {
    return decodeFields<ModelAvailability>(decoder);
}
Json ModelAvailability::encode(const CodingPath& path) const { return encodeFields(*this, path); }

UsageAccount UsageAccount::decode(const JsonDecoder& decoder) { return decodeFields<UsageAccount>(decoder); }
Json UsageAccount::encode(const CodingPath& path) const { return encodeFields(*this, path); }

std::vector<UsageLimitGroup> UsageAccount::groupedLimits() const { return tallio::groupedLimits(limits); }

}  // namespace tallio
