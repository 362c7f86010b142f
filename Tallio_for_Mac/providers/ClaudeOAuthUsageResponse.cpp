#include "providers/ClaudeOAuthUsageResponse.h"

#include "providers/ProviderTextValues.h"

#include <exception>
#include <utility>

namespace tallio {

namespace {

// Decodes an optional member; any failure (wrong shape, wrong type inside) leaves it absent.
template <typename T>
std::optional<T> decodeLeniently(const JsonDecoder& decoder, std::string_view key) {
    try {
        return decoder.decodeIfPresent<T>(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

using Response = ClaudeOAuthUsageResponse;

Response::Window Response::Window::decode(const JsonDecoder& d) { return decodeFields<Window>(d); }
Response::LimitDescriptor::Scope::NamedValue Response::LimitDescriptor::Scope::NamedValue::decode(
    const JsonDecoder& d) {
    return decodeFields<NamedValue>(d);
}
Response::LimitDescriptor::Scope Response::LimitDescriptor::Scope::decode(const JsonDecoder& d) {
    return decodeFields<Scope>(d);
}
Response::LimitDescriptor Response::LimitDescriptor::decode(const JsonDecoder& d) {
    return decodeFields<LimitDescriptor>(d);
}
Response::SavedResets::Grant Response::SavedResets::Grant::decode(const JsonDecoder& d) {
    return decodeFields<Grant>(d);
}
Response::SavedResets Response::SavedResets::decode(const JsonDecoder& d) { return decodeFields<SavedResets>(d); }
Response::ExtraUsage Response::ExtraUsage::decode(const JsonDecoder& d) { return decodeFields<ExtraUsage>(d); }
Response::WeeklyBreakdown::Row Response::WeeklyBreakdown::Row::decode(const JsonDecoder& d) {
    return decodeFields<Row>(d);
}
Response::WeeklyBreakdown Response::WeeklyBreakdown::decode(const JsonDecoder& d) {
    return decodeFields<WeeklyBreakdown>(d);
}

ClaudeOAuthUsageResponse ClaudeOAuthUsageResponse::decode(const JsonDecoder& decoder) {
    decoder.requireObject();
    ClaudeOAuthUsageResponse response;
    for (auto member = decoder.json().begin(); member != decoder.json().end(); ++member) {
        if (member.value().is_null()) continue;
        CodingPath path = decoder.codingPath();
        path.push_back(CodingKey::key(member.key()));
        try {
            response.windows.insert_or_assign(member.key(),
                                              JsonDecoder(member.value(), std::move(path)).decode<Window>());
        } catch (const std::exception&) {
            // Not a window: the member is something else of the document, or malformed.
        }
    }
    response.limits =
        decodeLeniently<std::vector<LimitDescriptor>>(decoder, "limits").value_or(std::vector<LimitDescriptor>{});
    response.savedResets = decodeLeniently<SavedResets>(decoder, "cedar_ember");
    response.extraUsage = decodeLeniently<ExtraUsage>(decoder, "extra_usage");
    response.weeklyBreakdown = decodeLeniently<WeeklyBreakdown>(decoder, "seven_day_breakdown");
    return response;
}

std::optional<Date> ClaudeOAuthUsageResponse::date(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return dateFromInternetDateTime(*text);
}

}  // namespace tallio
