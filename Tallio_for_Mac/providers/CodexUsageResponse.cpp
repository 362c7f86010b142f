#include "providers/CodexUsageResponse.h"

#include "providers/ProviderTextValues.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tallio {

namespace {

// A number, or a number written as text; anything else (and any failure) gives none.
std::optional<double> lenientAmount(const JsonDecoder& decoder, std::string_view key) {
    if (!decoder.contains(key)) return std::nullopt;
    const Json& value = decoder.member(key, false).json();
    if (value.is_number()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    }
    if (value.is_string()) return numberFromProviderText(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<UsageLimit> creditsLimit(const CodexUsageResponse::Credits& credits) {
    if (credits.hasCredits != true) return std::nullopt;
    UsageLimit limit;
    limit.id = "credits";
    limit.title = "Credits";
    limit.usedFraction = 0;
    // A balance too large for whole cents is shown without an amount.
    if (credits.balance) limit.usedTokens = roundedWholeNumber(*credits.balance * 100);
    limit.valueUnit = UsageLimit::ValueUnit::currencyCents;
    limit.kind = UsageLimit::Kind::credit;
    return limit;
}

std::optional<UsageLimit> spendCapLimit(const CodexUsageResponse::SpendControl& spendControl) {
    if (!spendControl.individualLimit || !spendControl.individualLimit->limit) return std::nullopt;
    const CodexUsageResponse::SpendControl::IndividualLimit& individual = *spendControl.individualLimit;
    const std::optional<double> cap = numberFromProviderText(*individual.limit);
    if (!cap || *cap <= 0) return std::nullopt;
    const double used = individual.used ? numberFromProviderText(*individual.used).value_or(0) : 0;
    const double usedFraction = individual.usedPercent ? *individual.usedPercent / 100 : used / *cap;
    const std::optional<int64_t> usedAmount = roundedWholeNumber(used);
    const std::optional<int64_t> capAmount = roundedWholeNumber(*cap);
    // Amounts beyond whole 64-bit numbers (or a fraction that overflows) cannot be shown.
    if (!usedAmount || !capAmount || !std::isfinite(usedFraction)) return std::nullopt;
    UsageLimit limit;
    limit.id = "spend-cap";
    limit.title = "Spend cap";
    limit.usedFraction = usedFraction;
    if (individual.resetAt) limit.resetDate = Date::fromUnixSeconds(*individual.resetAt);
    limit.usedTokens = usedAmount;
    limit.totalTokens = capAmount;
    limit.valueUnit = UsageLimit::ValueUnit::credits;
    limit.kind = UsageLimit::Kind::credit;
    return limit;
}

}  // namespace

// --- decoding ------------------------------------------------------------------------------

CodexUsageResponse::Window CodexUsageResponse::Window::decode(const JsonDecoder& d) {
    Window window;
    window.usedPercent = d.decode<double>("used_percent");
    window.limitWindowSeconds = d.decodeIfPresent<int64_t>("limit_window_seconds");
    window.resetAfterSeconds = d.decodeIfPresent<int64_t>("reset_after_seconds");
    window.resetAt = d.decodeIfPresent<double>("reset_at");
    return window;
}

CodexUsageResponse::RateLimit CodexUsageResponse::RateLimit::decode(const JsonDecoder& d) {
    RateLimit rateLimit;
    rateLimit.allowed = d.decodeIfPresent<bool>("allowed");
    rateLimit.limitReached = d.decodeIfPresent<bool>("limit_reached");
    rateLimit.primaryWindow = d.decodeIfPresent<Window>("primary_window");
    rateLimit.secondaryWindow = d.decodeIfPresent<Window>("secondary_window");
    return rateLimit;
}

CodexUsageResponse::AdditionalRateLimit CodexUsageResponse::AdditionalRateLimit::decode(const JsonDecoder& d) {
    AdditionalRateLimit additional;
    additional.limitName = d.decodeIfPresent<std::string>("limit_name");
    additional.meteredFeature = d.decodeIfPresent<std::string>("metered_feature");
    additional.rateLimit = d.decodeIfPresent<RateLimit>("rate_limit");
    return additional;
}

CodexUsageResponse::Credits CodexUsageResponse::Credits::decode(const JsonDecoder& d) {
    Credits credits;
    credits.hasCredits = d.decodeIfPresent<bool>("has_credits");
    credits.unlimited = d.decodeIfPresent<bool>("unlimited");
    credits.overageLimitReached = d.decodeIfPresent<bool>("overage_limit_reached");
    credits.balance = lenientAmount(d, "balance");
    credits.approxLocalMessages = d.decodeIfPresent<std::vector<int64_t>>("approx_local_messages");
    credits.approxCloudMessages = d.decodeIfPresent<std::vector<int64_t>>("approx_cloud_messages");
    return credits;
}

CodexUsageResponse::ResetCredits CodexUsageResponse::ResetCredits::decode(const JsonDecoder& d) {
    ResetCredits counts;
    counts.availableCount = d.decode<int64_t>("available_count");
    counts.applicableAvailableCount = d.decode<int64_t>("applicable_available_count");
    return counts;
}

CodexUsageResponse::SpendControl::IndividualLimit CodexUsageResponse::SpendControl::IndividualLimit::decode(
    const JsonDecoder& d) {
    IndividualLimit individual;
    individual.limit = d.decodeIfPresent<std::string>("limit");
    individual.used = d.decodeIfPresent<std::string>("used");
    individual.usedPercent = d.decodeIfPresent<double>("used_percent");
    individual.resetAt = d.decodeIfPresent<double>("reset_at");
    return individual;
}

CodexUsageResponse::SpendControl CodexUsageResponse::SpendControl::decode(const JsonDecoder& d) {
    SpendControl spendControl;
    spendControl.reached = d.decodeIfPresent<bool>("reached");
    spendControl.individualLimit = d.decodeIfPresent<IndividualLimit>("individual_limit");
    return spendControl;
}

CodexUsageResponse::ModelUsage CodexUsageResponse::ModelUsage::decode(const JsonDecoder& d) {
    ModelUsage usage;
    usage.available = d.decodeIfPresent<bool>("available");
    usage.availableAt = d.decodeIfPresent<double>("available_at");
    usage.creditsWouldEnable = d.decodeIfPresent<bool>("credits_would_enable");
    return usage;
}

CodexUsageResponse CodexUsageResponse::decode(const JsonDecoder& d) {
    d.requireObject();
    CodexUsageResponse usage;
    usage.accountID = d.decodeIfPresent<std::string>("account_id");
    usage.email = d.decodeIfPresent<std::string>("email");
    usage.planType = d.decode<std::string>("plan_type");
    usage.rateLimit = d.decodeIfPresent<RateLimit>("rate_limit");
    usage.additionalRateLimits = d.decodeIfPresent<std::vector<AdditionalRateLimit>>("additional_rate_limits")
                                     .value_or(std::vector<AdditionalRateLimit>{});
    usage.codeReviewRateLimit = d.decodeIfPresent<RateLimit>("code_review_rate_limit");
    usage.credits = d.decodeIfPresent<Credits>("credits");
    usage.rateLimitResetCredits = d.decodeIfPresent<ResetCredits>("rate_limit_reset_credits");
    usage.spendControl = d.decodeIfPresent<SpendControl>("spend_control");
    // A model map the service changed the shape of must not cost the user the whole document.
    try {
        usage.modelUsage = d.decodeIfPresent<std::map<std::string, ModelUsage>>("model_usage")
                               .value_or(std::map<std::string, ModelUsage>{});
    } catch (const DecodingError&) {
        usage.modelUsage.clear();
    }
    return usage;
}

// --- mapping -------------------------------------------------------------------------------

std::string CodexUsageResponse::windowTitle(std::optional<int64_t> limitWindowSeconds, std::string_view defaultTitle) {
    if (!limitWindowSeconds || *limitWindowSeconds <= 0) return std::string(defaultTitle);
    const int64_t seconds = *limitWindowSeconds;
    const int64_t hours = seconds / 3600;
    if (seconds >= 86400 && hours % 24 == 0) return std::to_string(seconds / 86400) + "-day window";
    return std::to_string(hours) + "-hour session";
}

void CodexUsageResponse::appendWindowLimits(const std::optional<RateLimit>& rateLimit, std::string_view idPrefix,
                                            const std::optional<std::string>& scopeName, UsageLimit::Kind kind,
                                            std::vector<UsageLimit>& limits) {
    if (!rateLimit) return;
    const std::pair<const char*, const char*> names[] = {{"primary", "Primary window"},
                                                         {"secondary", "Secondary window"}};
    const std::optional<Window>* windows[] = {&rateLimit->primaryWindow, &rateLimit->secondaryWindow};
    for (size_t i = 0; i < 2; ++i) {
        const std::optional<Window>& window = *windows[i];
        if (!window) continue;
        const std::string title = windowTitle(window->limitWindowSeconds, names[i].second);
        UsageLimit limit;
        limit.id = std::string(idPrefix) + "-" + names[i].first;
        limit.title = scopeName ? *scopeName + " · " + title : title;
        limit.usedFraction = window->usedPercent / 100;
        if (window->resetAt) {
            limit.resetDate = Date::fromUnixSeconds(*window->resetAt);
        } else if (window->resetAfterSeconds) {
            limit.resetDate = Date::now().addingSeconds(double(*window->resetAfterSeconds));
        }
        limit.kind = kind;
        limit.scopeName = scopeName;
        limits.push_back(std::move(limit));
    }
}

std::vector<UsageLimit> CodexUsageResponse::usageLimits() const {
    std::vector<UsageLimit> limits;
    appendWindowLimits(rateLimit, "codex", std::nullopt, UsageLimit::Kind::window, limits);
    for (size_t position = 0; position < additionalRateLimits.size(); ++position) {
        const AdditionalRateLimit& additional = additionalRateLimits[position];
        const std::string index = std::to_string(position);
        std::string scope = additional.limitName ? trimmingWhitespace(*additional.limitName) : std::string();
        if (scope.empty()) scope = "Additional usage";
        const std::string key = additional.meteredFeature.value_or(index);
        appendWindowLimits(additional.rateLimit, "additional-" + index + "-" + key, scope, UsageLimit::Kind::model,
                           limits);
    }
    appendWindowLimits(codeReviewRateLimit, "code-review", "Code review", UsageLimit::Kind::feature, limits);
    if (credits) {
        if (std::optional<UsageLimit> limit = creditsLimit(*credits)) limits.push_back(std::move(*limit));
    }
    if (spendControl) {
        if (std::optional<UsageLimit> limit = spendCapLimit(*spendControl)) limits.push_back(std::move(*limit));
    }
    return limits;
}

UsageAccountDetails CodexUsageResponse::accountDetails() const {
    UsageAccountDetails details;
    details.accountID = accountID;
    details.rawPlan = planType;
    if (credits) {
        details.credits = UsageAccountDetails::Credits{
            .balance = credits->balance,
            .hasCredits = credits->hasCredits,
            .unlimited = credits->unlimited,
            .overageLimitReached = credits->overageLimitReached,
            .approxCloudMessages = credits->approxCloudMessages,
            .approxLocalMessages = credits->approxLocalMessages,
        };
    }
    if (rateLimit) {
        details.rateLimitStatus = UsageAccountDetails::RateLimitStatus{rateLimit->allowed, rateLimit->limitReached};
    }
    if (rateLimitResetCredits) {
        details.resetCredits = UsageAccountDetails::ResetCredits{rateLimitResetCredits->availableCount,
                                                                 rateLimitResetCredits->applicableAvailableCount};
    }
    if (spendControl) details.spendControl = UsageAccountDetails::SpendControl{spendControl->reached};
    return details;
}

std::optional<std::vector<ModelAvailability>> CodexUsageResponse::modelAvailability() const {
    if (modelUsage.empty()) return std::nullopt;
    // The map holds the identifiers in byte order; two spellings of an accented name sort apart
    // there, so the entries are put in text order.
    std::vector<const std::pair<const std::string, ModelUsage>*> models;
    models.reserve(modelUsage.size());
    for (const auto& entry : modelUsage) models.push_back(&entry);
    std::sort(models.begin(), models.end(),
              [](const auto* a, const auto* b) { return precedesInTextOrder(a->first, b->first); });
    std::vector<ModelAvailability> entries;
    entries.reserve(models.size());
    for (const auto* named : models) {
        const auto& [model, usage] = *named;
        ModelAvailability entry;
        entry.model = model;
        entry.available = usage.available.value_or(true);
        if (usage.availableAt) entry.availableAt = Date::fromUnixSeconds(*usage.availableAt);
        entry.creditsWouldEnable = usage.creditsWouldEnable;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::map<int64_t, CodexUsageResponse::WindowQuota> CodexUsageResponse::windowLimits() const {
    std::map<int64_t, WindowQuota> windows;
    if (!rateLimit) return windows;
    const auto add = [&windows](const std::optional<Window>& window, const char* id, std::string_view defaultTitle) {
        if (!window || !window->limitWindowSeconds || *window->limitWindowSeconds <= 0) return;
        windows[*window->limitWindowSeconds / 60] =
            WindowQuota{id, windowTitle(window->limitWindowSeconds, defaultTitle)};
    };
    add(rateLimit->primaryWindow, "codex-primary", "Primary window");
    add(rateLimit->secondaryWindow, "codex-secondary", "Secondary window");
    return windows;
}

}  // namespace tallio
