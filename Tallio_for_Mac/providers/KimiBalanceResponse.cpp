#include "providers/KimiBalanceResponse.h"

#include "providers/ProviderTextValues.h"

#include <utility>

namespace tallio {

KimiBalanceResponse::Payload KimiBalanceResponse::Payload::decode(const JsonDecoder& d) {
    return decodeFields<Payload>(d);
}
KimiBalanceResponse KimiBalanceResponse::decode(const JsonDecoder& d) { return decodeFields<KimiBalanceResponse>(d); }

std::optional<UsageLimit> KimiBalanceResponse::balanceLimit(std::string id, std::string title,
                                                            std::optional<double> amount) {
    if (!amount) return std::nullopt;
    const std::optional<int64_t> cents = wholeCents(*amount);
    if (!cents) return std::nullopt;
    return UsageLimit{.id = std::move(id),
                      .title = std::move(title),
                      .usedFraction = 0,
                      .usedTokens = cents,
                      .valueUnit = UsageLimit::ValueUnit::currencyCents};
}

std::vector<UsageLimit> KimiBalanceResponse::usageLimits() const {
    std::vector<UsageLimit> result;
    for (auto limit : {balanceLimit("kimi-available", "Available balance", data.availableBalance),
                       balanceLimit("kimi-cash", "Cash balance", data.cashBalance),
                       balanceLimit("kimi-voucher", "Voucher balance", data.voucherBalance)}) {
        if (limit) result.push_back(std::move(*limit));
    }
    return result;
}

}  // namespace tallio
