#pragma once

// The balance document of a Moonshot (Kimi) platform account: up to three balances in US
// dollars, shown as whole cents.

#include "model/RecordFields.h"
#include "model/UsageLimit.h"
#include "providers/ProviderDocument.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tallio {

struct KimiBalanceResponse final {
    struct Payload final {
        std::optional<double> availableBalance{};
        std::optional<double> voucherBalance{};
        std::optional<double> cashBalance{};

        static Payload decode(const JsonDecoder& decoder);
        static constexpr auto fields() {
            return std::tuple{field("available_balance", &Payload::availableBalance),
                              field("voucher_balance", &Payload::voucherBalance),
                              field("cash_balance", &Payload::cashBalance)};
        }
    };

    Payload data;  // required

    // "kimi-available", "kimi-cash", "kimi-voucher", in this order, each only when its balance
    // is present and fits whole 64-bit cents.
    std::vector<UsageLimit> usageLimits() const;
    // The limit of one balance (used fraction 0, whole cents, no total); none without an
    // amount or when its cents do not fit a whole 64-bit number.
    static std::optional<UsageLimit> balanceLimit(std::string id, std::string title, std::optional<double> amount);

    static KimiBalanceResponse decode(const JsonDecoder& decoder);
    static constexpr auto fields() { return std::tuple{field("data", &KimiBalanceResponse::data)}; }
};

}  // namespace tallio
