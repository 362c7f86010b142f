/*
 * Exercises the JSON coded form, equality and hashing of the usage records. Each decode test
 * starts from a valid document; expectFailures first checks that it decodes. It then lets changed
 * apply one edit at a JSON pointer and requires a DecodingError with the expected kind and dotted
 * coding path. Round trips compare parsed JSON, so key order and number spelling do not matter,
 * and expectEqualAndHashAlike ties each type's std::hash to its equality. Further tests cover
 * limit grouping order, summary identifiers built from a provider and a day, and the defaults that
 * dashboard preferences fall back to.
 */
#include "model/Calendar.h"
#include "model/DailyUsageSummary.h"
#include "model/DashboardPreferences.h"
#include "model/ProviderCredential.h"
#include "model/UsageAccount.h"
#include "model/UsageLimit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace tallio {
namespace {

using Kind = UsageLimit::Kind;
using ValueUnit = UsageLimit::ValueUnit;
using ErrorKind = DecodingError::Kind;

// Compares JSON documents whatever their key order; 1 and 1.0 count as the same number.
nlohmann::json parsed(std::string_view text) { return nlohmann::json::parse(text); }

// One change to a valid document and how decoding it must fail.
struct Failure {
    const char* pointer;      // where to change the document (JSON pointer)
    const char* replacement;  // JSON text to put there, or nullptr to remove the key
    // The DecodingError kind the changed document must raise.
    ErrorKind kind;
    const char* path;  // the coding path of the error
};

// Returns the valid document with one edit applied, re-serialised in compact form.
std::string changed(std::string_view document, const Failure& f) {
    Json json = Json::parse(document);
    const Json::json_pointer pointer(f.pointer);
    if (f.replacement == nullptr) {
        // Removal goes through the parent, erasing the key named by the pointer's last token;
        // every removal in these tests targets an object key.
        json[pointer.parent_pointer()].erase(pointer.back());
    } else {
        // Assigning through the pointer replaces a present value or adds a missing key, as the
        // /resetDate case does on a limit that has none.
        json[pointer] = Json::parse(f.replacement);
    }
    return json.dump();
}

template <typename T>
void expectFailures(std::string_view valid, std::initializer_list<Failure> failures) {
    // The untouched document must decode, so each later failure can only come from its single
    // edit.
    ASSERT_NO_THROW(decodeJson<T>(valid));
    for (const Failure& f : failures) {
        const std::string json = changed(valid, f);
        try {
            decodeJson<T>(json);
            // ADD_FAILURE rather than ASSERT keeps the remaining edits running after one that
            // wrongly decodes.
            ADD_FAILURE() << "decoded: " << json;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), f.kind) << json;
            // The coding path joins keys with dots and names array elements as Index N, as in
            // limits.Index 1.kind.
            EXPECT_EQ(codingPathText(e.codingPath()), f.path) << json;
        }
    }
}

template <typename T>
void expectEqualAndHashAlike(const T& a, const T& b) {
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<T>()(a), std::hash<T>()(b));
}

// --- text enumerations ------------------------------------------------------------

TEST(TextEnumTest, CasesTextsAndHashes) {
    // allCases must list every case in this fixed order; Kind's order, window, model, feature,
    // credit, is also the group order tested below.
    EXPECT_EQ(allCases<Kind>(), (std::array{Kind::window, Kind::model, Kind::feature, Kind::credit}));
    EXPECT_EQ(allCases<ValueUnit>(), (std::array{ValueUnit::tokens, ValueUnit::currencyCents, ValueUnit::credits}));
    EXPECT_EQ(allCases<UsageDisplayMode>(), (std::array{UsageDisplayMode::remaining, UsageDisplayMode::used}));
    EXPECT_EQ(allCases<ResetTimeMode>(), (std::array{ResetTimeMode::relative, ResetTimeMode::absolute}));

    EXPECT_EQ(rawValue(ValueUnit::currencyCents), "currencyCents");
    EXPECT_EQ(rawValue(UsageDataOrigin::providerAPI), "providerAPI");
    EXPECT_EQ(rawValue(ProviderAuthenticationMethod::adminAPIKey), "adminAPIKey");
    EXPECT_EQ(fromRawValue<UsageCostSource>("estimated"), UsageCostSource::estimated);
    EXPECT_EQ(fromRawValue<UsageDataOrigin>("localImport"), UsageDataOrigin::localImport);
    // Matching is exact: no other capitals, nothing trimmed, no fallback outside decoding.
    for (const char* text : {"Window", "window ", "", "quota"}) EXPECT_FALSE(fromRawValue<Kind>(text)) << text;
    EXPECT_FALSE(fromRawValue<ProviderAuthenticationMethod>("OAuth"));

    // An enumeration hashes as its raw text, so a case and its string hash alike.
    EXPECT_EQ(std::hash<Kind>()(Kind::credit), std::hash<std::string_view>()("credit"));
    EXPECT_EQ(std::hash<ResetTimeMode>()(ResetTimeMode::absolute), std::hash<std::string_view>()("absolute"));
}

// --- UsageLimit -------------------------------------------------------------------

struct KindCase {
    const char* json;
    std::optional<Kind> kind;        // when decoding succeeds
    std::optional<ErrorKind> error;  // when it fails
};

TEST(UsageLimitTest, KindAndUnitDecodeByTheirOwnRules) {
    // Kind decodes leniently: any unrecognised string, including wrong capitals and the empty
    // string, becomes window, and null gives no kind. Only non-string values fail. valueUnit below
    // is strict, so unknown text fails there as dataCorrupted.
    const KindCase kinds[] = {
        {R"("model")", Kind::model, {}},    {R"("credit")", Kind::credit, {}},
        {R"("quota")", Kind::window, {}},   {R"("Window")", Kind::window, {}},
        {R"("")", Kind::window, {}},        {"null", std::nullopt, {}},
        {"1", {}, ErrorKind::typeMismatch}, {R"(["model"])", {}, ErrorKind::typeMismatch},
    };
    for (const auto& c : kinds) {
        // Wraps each kind value in the smallest document that has the required id, title and
        // usedFraction.
        const std::string json = std::string(R"({"id":"a","title":"A","usedFraction":0.5,"kind":)") + c.json + "}";
        if (c.error) {
            try {
                decodeJson<UsageLimit>(json);
                ADD_FAILURE() << json;
            } catch (const DecodingError& e) {
                EXPECT_EQ(e.kind(), *c.error) << json;
                // Both failures point at the kind key itself.
                EXPECT_EQ(codingPathText(e.codingPath()), "kind");
            }
            continue;
        }
        const UsageLimit limit = decodeJson<UsageLimit>(json);
        EXPECT_EQ(limit.kind, c.kind) << json;
        // An unrecognised kind is written back as "window"; no kind writes no key.
        const auto written = parsed(encodeJson(limit));
        if (c.kind) {
            EXPECT_EQ(written["kind"], rawValue(*c.kind)) << json;
        } else {
            EXPECT_FALSE(written.contains("kind")) << json;
        }
    }

    // The valid limit carries an unknown extra key, which decoding skips, and a whole-number
    // usedFraction, which decodes as 1.0.
    const std::string valid =
        R"({"id":"5h","title":"5-hour window","usedFraction":1,"usedTokens":3,"valueUnit":"credits","extra":[1]})";
    const UsageLimit limit = decodeJson<UsageLimit>(valid);
    EXPECT_EQ(limit.valueUnit, ValueUnit::credits);
    EXPECT_EQ(limit.usedFraction, 1.0);
    // Integer fields reject fractions and values past the 64-bit range (1e19 is above about
    // 9.22e18) as dataCorrupted. A date written as text is a typeMismatch, because dates are coded
    // as numbers.
    expectFailures<UsageLimit>(valid, {
                                          {"/valueUnit", R"("dollars")", ErrorKind::dataCorrupted, "valueUnit"},
                                          {"/valueUnit", R"("Tokens")", ErrorKind::dataCorrupted, "valueUnit"},
                                          {"/valueUnit", "2", ErrorKind::typeMismatch, "valueUnit"},
                                          {"/usedFraction", nullptr, ErrorKind::keyNotFound, "usedFraction"},
                                          {"/usedFraction", "null", ErrorKind::valueNotFound, "usedFraction"},
                                          {"/usedFraction", R"("0.5")", ErrorKind::typeMismatch, "usedFraction"},
                                          {"/usedTokens", "3.5", ErrorKind::dataCorrupted, "usedTokens"},
                                          {"/usedTokens", "1e19", ErrorKind::dataCorrupted, "usedTokens"},
                                          {"/id", "7", ErrorKind::typeMismatch, "id"},
                                          {"/title", nullptr, ErrorKind::keyNotFound, "title"},
                                          {"/resetDate", R"("2026-01-01")", ErrorKind::typeMismatch, "resetDate"},
                                      });
}

TEST(UsageLimitTest, GroupsByKindInFixedOrder) {
    // Only id, title, usedFraction and kind matter for grouping; the other fields keep their
    // defaults.
    const auto limit = [](const char* id, std::optional<Kind> kind) {
        return UsageLimit{.id = id, .title = id, .usedFraction = 0, .kind = kind};
    };
    const UsageLimit a = limit("A", Kind::credit), b = limit("B", std::nullopt), c = limit("C", Kind::window),
                     d = limit("D", Kind::model), e = limit("E", Kind::credit);
    // Groups come in window, model, credit order whatever the input order, and limits keep their
    // input order within a group (a before e). A limit with no kind joins window, and feature has
    // no limits so it gets no group.
    const std::vector<UsageLimitGroup> expected{{Kind::window, {b, c}}, {Kind::model, {d}}, {Kind::credit, {a, e}}};
    EXPECT_EQ(groupedLimits({a, b, c, d, e}), expected);
    EXPECT_TRUE(groupedLimits({}).empty());

    UsageAccount account;
    account.limits = {a, b, c, d, e};
    // The account method groups its own limits the same way.
    EXPECT_EQ(account.groupedLimits(), expected);
    // A window and a limit without kind group together but are different values.
    EXPECT_NE(limit("X", Kind::window), limit("X", std::nullopt));
}

TEST(UsageLimitTest, QuotaSamplesCompareEveryField) {
    const QuotaHistoryPoint sample{UsageProviderKind::openAI, "weekly", "Weekly", Date{100}, 0.5};
    QuotaHistoryPoint later = sample;
    later.recordedAt = Date{101};
    EXPECT_NE(sample, later);
    QuotaHistoryPoint negativeZero = sample;
    negativeZero.usedFraction = 0.0;
    // positiveZero is copied while usedFraction is 0.0, then only negativeZero is set to -0.0,
    // whose bits differ; equality and hashing must still treat the two as one value.
    QuotaHistoryPoint positiveZero = negativeZero;
    negativeZero.usedFraction = -0.0;
    expectEqualAndHashAlike(negativeZero, positiveZero);
}

// --- UsageAccount -----------------------------------------------------------------

constexpr const char* fullAccountJSON = R"({
  "id": "B889187F-509A-48DE-9AAC-0B35D0EE3868", "provider": "openAI", "displayName": "Codex",
  "email": "dev@example.com", "plan": "Pro",
  "limits": [
    {"id": "5h", "title": "5-hour window", "usedFraction": 0.25, "resetDate": 800000000.5, "usedTokens": 1200,
     "totalTokens": 4800, "valueUnit": "tokens", "kind": "window", "scopeName": "codex"},
    {"id": "credits", "title": "Credits", "usedFraction": 1.0, "valueUnit": "currencyCents", "kind": "credit"}
  ],
  "burnRatePerHour": 3400, "updatedAt": 60.5,
  "inputTokens": 10, "cachedInputTokens": 4, "outputTokens": 6, "requestCount": 2,
  "details": {
    "accountID": "acct-1", "rawPlan": "pro",
    "credits": {"balance": 12.5, "hasCredits": true, "unlimited": false, "overageLimitReached": false,
                "approxCloudMessages": [10, 20], "approxLocalMessages": []},
    "rateLimitStatus": {"allowed": true, "limitReached": false},
    "resetCredits": {"availableCount": 2, "applicableAvailableCount": 1},
    "spendControl": {"reached": false}
  },
  "resetCredits": [{"id": "g1", "title": "Window reset", "detail": "From support", "grantedAt": 100,
                    "expiresAt": 200, "remaining": 1, "usableNow": true, "clears": ["5h", "weekly"]}],
  "weeklyShares": [{"key": "gpt-5", "title": "GPT-5", "percent": 62.5}],
  "modelAvailability": [{"model": "gpt-5", "available": false, "availableAt": 300, "creditsWouldEnable": true}]
})";

// Builds in code the same account that fullAccountJSON describes, including the empty
// approxLocalMessages list and the second limit's absent optionals.
UsageAccount fullAccount() {
    using Details = UsageAccountDetails;
    // The UUID is parsed from lower-case text while the JSON uses upper case; the round trip below
    // shows that both give the same value.
    return UsageAccount{
        .id = *UUID::fromString("b889187f-509a-48de-9aac-0b35d0ee3868"),
        .provider = UsageProviderKind::openAI,
        .displayName = "Codex",
        .email = "dev@example.com",
        .plan = "Pro",
        .limits = {UsageLimit{"5h", "5-hour window", 0.25, Date{800000000.5}, 1200, 4800, ValueUnit::tokens,
                              Kind::window, "codex"},
                   UsageLimit{.id = "credits",
                              .title = "Credits",
                              .usedFraction = 1,
                              .valueUnit = ValueUnit::currencyCents,
                              .kind = Kind::credit}},
        .burnRatePerHour = 3400,
        .updatedAt = Date{60.5},
        .inputTokens = 10,
        .cachedInputTokens = 4,
        .outputTokens = 6,
        .requestCount = 2,
        .details =
            Details{"acct-1", "pro",
                    Details::Credits{12.5, true, false, false, std::vector<int64_t>{10, 20}, std::vector<int64_t>{}},
                    Details::RateLimitStatus{true, false}, Details::ResetCredits{2, 1}, Details::SpendControl{false}},
        .resetCredits = std::vector{UsageResetCredit{"g1", "Window reset", "From support", Date{100}, Date{200}, 1,
                                                     true, std::vector<std::string>{"5h", "weekly"}}},
        .weeklyShares = std::vector{UsageShare{"gpt-5", "GPT-5", 62.5}},
        .modelAvailability = std::vector{ModelAvailability{"gpt-5", false, Date{300}, true}},
    };
}

TEST(UsageAccountTest, FullAccountRoundTrips) {
    const UsageAccount account = fullAccount();
    const UsageAccount decoded = decodeJson<UsageAccount>(fullAccountJSON);
    expectEqualAndHashAlike(decoded, account);
    // Comparing parsed documents ignores key order and treats the JSON's 1.0 the same as the
    // encoder's 1.
    EXPECT_EQ(parsed(encodeJson(account)), parsed(fullAccountJSON));
    // The encoder writes the id in upper case, whatever text it was parsed from.
    EXPECT_EQ(parsed(encodeJson(account))["id"], "B889187F-509A-48DE-9AAC-0B35D0EE3868");
}

TEST(UsageAccountTest, AbsentNullAndEmptyValues) {
    // Holds only the required keys; the empty strings and empty limits list are values and are
    // written back.
    const std::string minimal =
        R"({"id":"B889187F-509A-48DE-9AAC-0B35D0EE3868","provider":"zai","displayName":"Z","email":"",)"
        R"("plan":"","limits":[],"burnRatePerHour":0,"updatedAt":0})";
    const UsageAccount bare = decodeJson<UsageAccount>(minimal);
    EXPECT_EQ(parsed(encodeJson(bare)), parsed(minimal));

    // Missing and null optional keys decode alike and write no key; unknown keys are ignored.
    Json withNulls = Json::parse(minimal);
    // Explicit nulls for optional keys must decode the same as leaving them out.
    withNulls["requestCount"] = nullptr;
    withNulls["details"] = nullptr;
    withNulls["unknownKey"] = {{"anything", 1}};
    expectEqualAndHashAlike(decodeJson<UsageAccount>(withNulls.dump()), bare);

    // An empty list differs from an absent one and is written as [].
    Json emptyGrants = Json::parse(minimal);
    emptyGrants["resetCredits"] = Json::array();
    const UsageAccount withEmptyGrants = decodeJson<UsageAccount>(emptyGrants.dump());
    ASSERT_TRUE(withEmptyGrants.resetCredits);
    EXPECT_TRUE(withEmptyGrants.resetCredits->empty());
    EXPECT_NE(withEmptyGrants, bare);
    EXPECT_EQ(parsed(encodeJson(withEmptyGrants))["resetCredits"], nlohmann::json::array());

    // Details with every field absent are written as {} and read back equal.
    UsageAccount emptyDetails = bare;
    // Present but empty details are not the same as absent details.
    emptyDetails.details = UsageAccountDetails{};
    EXPECT_NE(emptyDetails, bare);
    const std::string written = encodeJson(emptyDetails);
    EXPECT_EQ(parsed(written)["details"], nlohmann::json::object());
    expectEqualAndHashAlike(decodeJson<UsageAccount>(written), emptyDetails);

    // Time points are seconds since 2001-01-01 00:00:00 UTC.
    for (const double seconds : {0.0, 60.5, -1.0}) {
        Json timed = Json::parse(minimal);
        timed["updatedAt"] = seconds;
        EXPECT_EQ(decodeJson<UsageAccount>(timed.dump()).updatedAt, Date{seconds});
    }
    // Date{-1} lands on the last second of the previous year's final day in UTC, so negative
    // values run backward.
    EXPECT_EQ(Calendar::utc().components(Date{-1}), (DateComponents{2000, 12, 31, 23, 59, 59}));
}

TEST(UsageAccountTest, ABadValueAnywhereFailsTheWholeAccount) {
    // Every edit sits in the otherwise valid full account, many deep inside details or list
    // elements, and each must fail the whole decode rather than drop the bad part. Provider names
    // match exactly, so wrong capitals fail like unknown names. Whole-number fields such as
    // burnRatePerHour refuse 12.5, and booleans refuse 1.
    expectFailures<UsageAccount>(
        fullAccountJSON,
        {
            {"/id", R"("not-a-uuid")", ErrorKind::dataCorrupted, "id"},
            {"/id", nullptr, ErrorKind::keyNotFound, "id"},
            {"/provider", R"("claude")", ErrorKind::dataCorrupted, "provider"},
            {"/provider", R"("codex")", ErrorKind::dataCorrupted, "provider"},
            {"/provider", R"("OpenAI")", ErrorKind::dataCorrupted, "provider"},
            {"/displayName", "null", ErrorKind::valueNotFound, "displayName"},
            {"/limits", nullptr, ErrorKind::keyNotFound, "limits"},
            {"/limits", "{}", ErrorKind::typeMismatch, "limits"},
            {"/limits/1/kind", "1", ErrorKind::typeMismatch, "limits.Index 1.kind"},
            {"/limits/0/valueUnit", R"("dollars")", ErrorKind::dataCorrupted, "limits.Index 0.valueUnit"},
            {"/burnRatePerHour", "12.5", ErrorKind::dataCorrupted, "burnRatePerHour"},
            {"/updatedAt", R"("now")", ErrorKind::typeMismatch, "updatedAt"},
            {"/inputTokens", R"("12")", ErrorKind::typeMismatch, "inputTokens"},
            {"/details", "[]", ErrorKind::typeMismatch, "details"},
            {"/details/resetCredits/applicableAvailableCount", nullptr, ErrorKind::keyNotFound,
             "details.resetCredits.applicableAvailableCount"},
            {"/details/credits/balance", "true", ErrorKind::typeMismatch, "details.credits.balance"},
            {"/details/credits/approxCloudMessages/1", "2.5", ErrorKind::dataCorrupted,
             "details.credits.approxCloudMessages.Index 1"},
            {"/details/rateLimitStatus/allowed", "1", ErrorKind::typeMismatch, "details.rateLimitStatus.allowed"},
            {"/details/spendControl", R"("no")", ErrorKind::typeMismatch, "details.spendControl"},
            {"/resetCredits/0/remaining", nullptr, ErrorKind::keyNotFound, "resetCredits.Index 0.remaining"},
            {"/resetCredits/0/clears", R"("5h")", ErrorKind::typeMismatch, "resetCredits.Index 0.clears"},
            {"/weeklyShares/0/percent", R"("62.5")", ErrorKind::typeMismatch, "weeklyShares.Index 0.percent"},
            {"/modelAvailability/0/available", nullptr, ErrorKind::keyNotFound, "modelAvailability.Index 0.available"},
            {"/modelAvailability/0/availableAt", "{}", ErrorKind::typeMismatch,
             "modelAvailability.Index 0.availableAt"},
        });
}

TEST(UsageAccountTest, EqualityCoversEveryFieldInOrder) {
    const UsageAccount account = fullAccount();
    UsageAccount later = account;
    later.updatedAt = Date{61};
    EXPECT_NE(later, account);

    UsageAccount reordered = account;
    // Limit order is part of equality, so swapping the two limits makes the accounts differ.
    std::swap(reordered.limits[0], reordered.limits[1]);
    EXPECT_NE(reordered, account);

    UsageAccount flagged = account;
    flagged.details->spendControl->reached = std::nullopt;  // absent differs from false
    EXPECT_NE(flagged, account);

    // 0.0 and -0.0 are equal and hash alike.
    UsageAccount positive = account;
    UsageAccount negative = account;
    positive.weeklyShares->front().percent = 0.0;
    negative.weeklyShares->front().percent = -0.0;
    expectEqualAndHashAlike(positive, negative);
}

TEST(UsageAccountTest, NonFiniteDoublesAreRefusedAndUnequal) {
    UsageAccount account = fullAccount();
    // NaN compares unequal to everything, itself included, so an account holding one is not equal
    // to itself.
    account.limits[1].usedFraction = std::nan("");
    EXPECT_NE(account, account);
    try {
        encodeJson(account);
        ADD_FAILURE() << "encoded NaN";
    } catch (const EncodingError& e) {
        // The encoder refuses non-finite doubles, which JSON cannot represent, and its error names
        // the field's coding path.
        EXPECT_EQ(codingPathText(e.codingPath()), "limits.Index 1.usedFraction");
    }

    // Starts again from a valid account so that only the infinite balance is at fault.
    account = fullAccount();
    account.details->credits->balance = -INFINITY;
    try {
        encodeJson(account);
        ADD_FAILURE() << "encoded infinity";
    } catch (const EncodingError& e) {
        EXPECT_EQ(codingPathText(e.codingPath()), "details.credits.balance");
    }
}

// --- DailyUsageSummary ------------------------------------------------------------

TEST(DailyUsageSummaryTest, IdentifierCutsSecondsTowardZero) {
    // Each case gives a provider, a day as Unix seconds, and the identifier it must produce.
    struct Case {
        UsageProviderKind provider;
        double unixSeconds;
        const char* id;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Seconds are cut toward zero, so 0.75 and -0.75 both give 0 with no minus sign, while -1.25
    // gives -1 and a doubled hyphen after the provider. -0x1p63 is the smallest 64-bit integer and
    // still fits; NaN and the infinities are spelled out.
    const Case cases[] = {
        {UsageProviderKind::anthropic, 86400, "anthropic-86400"},
        {UsageProviderKind::anthropic, 0.75, "anthropic-0"},
        {UsageProviderKind::anthropic, -0.75, "anthropic-0"},
        {UsageProviderKind::anthropic, -1.25, "anthropic--1"},
        {UsageProviderKind::openRouter, 1767225600, "openRouter-1767225600"},
        {UsageProviderKind::kimi, -0x1p63, "kimi--9223372036854775808"},
        // Beyond the 64-bit range the identifier still names the day, with all its digits.
        {UsageProviderKind::kimi, 0x1p63, "kimi-9223372036854775808"},
        {UsageProviderKind::kimi, -0x1p64, "kimi--18446744073709551616"},
        {UsageProviderKind::grok, nan, "grok-nan"},
        {UsageProviderKind::grok, inf, "grok-inf"},
        {UsageProviderKind::grok, -inf, "grok--inf"},
    };
    for (const auto& c : cases) {
        // fromUnixSeconds converts from the Unix epoch, so cases are written in Unix seconds even
        // though Date counts from its own reference point.
        const Date day = Date::fromUnixSeconds(c.unixSeconds);
        EXPECT_EQ((DailyUsageSummary{.provider = c.provider, .day = day}).id(), c.id) << c.unixSeconds;
        // The free function and the method must give the same text.
        EXPECT_EQ(dailyUsageSummaryID(c.provider, day), c.id);
    }
    // Local midnight two hours ahead of UTC starts 7,200 seconds before the UTC day.
    const auto plusTwo = Calendar::withTimeZone("Etc/GMT-2");
    ASSERT_TRUE(plusTwo);
    // The zone's day begins at 86,400 - 7,200 = 79,200 Unix seconds, and the identifier carries
    // that local midnight rather than the UTC one.
    EXPECT_EQ(dailyUsageSummaryID(UsageProviderKind::openAI, *plusTwo->date(1970, 1, 2)), "openAI-79200");
}

constexpr const char* fullSummaryJSON = R"({
  "provider": "anthropic", "day": 788918400, "inputTokens": 1000, "cachedInputTokens": 400, "outputTokens": 50,
  "requestCount": 7, "costUSD": 1.25, "costSource": "official", "topModel": "claude-sonnet-4",
  "unpricedTokens": 3, "dataOrigin": "localImport", "modelTokens": {"claude-sonnet-4": 1000, "claude-haiku": 50},
  "isBackfill": false
})";

TEST(DailyUsageSummaryTest, CodedFormRoundTripsAndFailsAsAWhole) {
    // Positional fields follow member order; modelTokens is a std::map, so its entries sort by key
    // whatever their order in the JSON.
    const DailyUsageSummary full{UsageProviderKind::anthropic,
                                 Date{788918400},
                                 1000,
                                 400,
                                 50,
                                 7,
                                 1.25,
                                 UsageCostSource::official,
                                 "claude-sonnet-4",
                                 3,
                                 UsageDataOrigin::localImport,
                                 std::map<std::string, int64_t>{{"claude-haiku", 50}, {"claude-sonnet-4", 1000}},
                                 false};
    expectEqualAndHashAlike(decodeJson<DailyUsageSummary>(fullSummaryJSON), full);
    EXPECT_EQ(parsed(encodeJson(full)), parsed(fullSummaryJSON));

    // Only the required keys plus a null requestCount, which decodes as absent.
    const std::string minimal = R"({"provider":"openAI","day":0,"inputTokens":1,"cachedInputTokens":0,)"
                                R"("outputTokens":2,"requestCount":null})";
    const DailyUsageSummary bare = decodeJson<DailyUsageSummary>(minimal);
    // Every field not named here must match its default, day 0 and cachedInputTokens 0 included.
    EXPECT_EQ(bare, (DailyUsageSummary{.provider = UsageProviderKind::openAI, .inputTokens = 1, .outputTokens = 2}));
    EXPECT_FALSE(parsed(encodeJson(bare)).contains("requestCount"));

    // modelTokens values must be whole numbers, and their path segment is the map key itself.
    // isBackfill refuses 0, since numbers are not taken as booleans.
    expectFailures<DailyUsageSummary>(
        fullSummaryJSON, {
                             {"/costSource", R"("manual")", ErrorKind::dataCorrupted, "costSource"},
                             {"/dataOrigin", R"("phone")", ErrorKind::dataCorrupted, "dataOrigin"},
                             {"/provider", R"("codex")", ErrorKind::dataCorrupted, "provider"},
                             {"/cachedInputTokens", nullptr, ErrorKind::keyNotFound, "cachedInputTokens"},
                             {"/outputTokens", "null", ErrorKind::valueNotFound, "outputTokens"},
                             {"/day", R"("2026-01-01")", ErrorKind::typeMismatch, "day"},
                             {"/modelTokens/claude-haiku", "0.5", ErrorKind::dataCorrupted, "modelTokens.claude-haiku"},
                             {"/modelTokens", "[]", ErrorKind::typeMismatch, "modelTokens"},
                             {"/isBackfill", "0", ErrorKind::typeMismatch, "isBackfill"},
                             {"/costUSD", R"("1.25")", ErrorKind::typeMismatch, "costUSD"},
                         });

    DailyUsageSummary priceless = full;
    priceless.costUSD = std::nan("");
    // A NaN cost cannot be written, so encoding throws.
    EXPECT_THROW(encodeJson(priceless), EncodingError);
}

TEST(DailyUsageSummaryTest, EqualityAndHashing) {
    const DailyUsageSummary full = decodeJson<DailyUsageSummary>(fullSummaryJSON);
    // The model map does not depend on the order its entries came in.
    Json reordered = Json::parse(fullSummaryJSON);
    // The same entries in the other order decode to an equal summary with an equal hash.
    reordered["modelTokens"] = Json::parse(R"({"claude-haiku": 50, "claude-sonnet-4": 1000})");
    expectEqualAndHashAlike(decodeJson<DailyUsageSummary>(reordered.dump()), full);

    DailyUsageSummary unknownBackfill = full;
    // An unknown backfill flag differs from false.
    unknownBackfill.isBackfill = std::nullopt;
    EXPECT_NE(unknownBackfill, full);

    DailyUsageSummary otherCount = full;
    (*otherCount.modelTokens)["claude-haiku"] = 51;
    EXPECT_NE(otherCount, full);
}

// --- ProviderCredential -----------------------------------------------------------

TEST(ProviderCredentialTest, CodedForm) {
    // Every optional key is present, so the round trip checks that each one is written back.
    const std::string json = R"({"method":"oauth","accessToken":"t","refreshToken":"r","expiresAt":1.5,)"
                             R"("accountID":"acct","email":"a@b.c"})";
    const ProviderCredential credential = decodeJson<ProviderCredential>(json);
    EXPECT_EQ(credential.method, ProviderAuthenticationMethod::oauth);
    EXPECT_EQ(credential.expiresAt, Date{1.5});
    EXPECT_EQ(credential.email, "a@b.c");
    EXPECT_EQ(parsed(encodeJson(credential)), parsed(json));

    // An explicit null email decodes as absent, like the optionals that are missing.
    const auto grok = decodeJson<ProviderCredential>(R"({"method":"adminAPIKey","accessToken":"xai","email":null})");
    EXPECT_EQ(grok.method, ProviderAuthenticationMethod::adminAPIKey);
    EXPECT_FALSE(grok.email || grok.refreshToken || grok.expiresAt || grok.accountID);
    // Compared as text, so the encoder must write method before accessToken and leave out every
    // absent key.
    EXPECT_EQ(encodeJson(grok), R"({"method":"adminAPIKey","accessToken":"xai"})");

    // Unknown method names and a textual date fail; accessToken is required and may not be null.
    expectFailures<ProviderCredential>(json, {
                                                 {"/method", R"("apiKey")", ErrorKind::dataCorrupted, "method"},
                                                 {"/method", nullptr, ErrorKind::keyNotFound, "method"},
                                                 {"/accessToken", "null", ErrorKind::valueNotFound, "accessToken"},
                                                 {"/expiresAt", R"("soon")", ErrorKind::typeMismatch, "expiresAt"},
                                             });
}

// --- DashboardPreferences ---------------------------------------------------------

const std::vector<std::string> preferenceKeys{
    "displayMode",
    "resetTimeMode",
    "selectedProvider",
    "paceHintsEnabled",
    "tapToRefreshEnabled",
    "paceAlertsEnabled",
    "paceAlertThreshold",
    "dailyGoalEnabled",
    "dailyTokenGoal",
    "dailyGoalReminderEnabled",
    "dailyGoalReminderHour",
    "dailyGoalReminderMinute",
    "dailyGoalReminderThreshold",
    "quotaAlertsEnabled",
    "quotaAlertThresholds",
    "resetNotificationsEnabled",
    "forecastAlertsEnabled",
    "resetCreditAlertsEnabled",
    "mutedAlertWindows",
    "monthlyBudgetEnabled",
    "monthlyBudgetUSD",
    "monthlyBudgetAlertEnabled",
    "monthlyBudgetAlertThreshold",
    "quotaLiveActivitiesEnabled",
    "focusLiveActivityEnabled",
};

// Lists the keys of the encoded object in iteration order; the tests compare this with
// preferenceKeys in order, so the key order of the coded form is pinned, not only its key set.
std::vector<std::string> writtenKeys(const DashboardPreferences& preferences) {
    std::vector<std::string> keys;
    const Json written = encodeJsonValue(preferences);
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    return keys;
}

TEST(DashboardPreferencesTest, EmptyObjectGivesDefaultsWrittenWith24Keys) {
    // An empty object yields every default, so none of the preference keys is required.
    const DashboardPreferences defaults = decodeJson<DashboardPreferences>("{}");
    expectEqualAndHashAlike(defaults, DashboardPreferences{});
    EXPECT_EQ(defaults.displayMode, UsageDisplayMode::remaining);
    EXPECT_EQ(defaults.resetTimeMode, ResetTimeMode::relative);
    EXPECT_FALSE(defaults.selectedProvider);
    EXPECT_EQ(defaults.paceAlertThreshold, 25000);
    EXPECT_EQ(defaults.dailyTokenGoal, 500000);
    EXPECT_EQ(defaults.dailyGoalReminderHour, 18);
    EXPECT_EQ(defaults.dailyGoalReminderThreshold, 0.75);
    EXPECT_EQ(defaults.quotaAlertThresholds, (std::vector<int64_t>{75, 90}));
    EXPECT_TRUE(defaults.mutedAlertWindows.empty());
    EXPECT_EQ(defaults.monthlyBudgetUSD, 50.0);
    EXPECT_EQ(defaults.monthlyBudgetAlertThreshold, 0.8);
    EXPECT_TRUE(defaults.paceHintsEnabled && defaults.tapToRefreshEnabled && defaults.resetCreditAlertsEnabled &&
                defaults.focusLiveActivityEnabled);
    EXPECT_FALSE(defaults.paceAlertsEnabled || defaults.dailyGoalEnabled || defaults.quotaAlertsEnabled ||
                 defaults.quotaLiveActivitiesEnabled || defaults.monthlyBudgetEnabled);

    std::vector<std::string> withoutProvider = preferenceKeys;
    // Index 2 is selectedProvider, the one key written only when it has a value, which leaves 24.
    withoutProvider.erase(withoutProvider.begin() + 2);
    EXPECT_EQ(writtenKeys(defaults), withoutProvider);

    DashboardPreferences selected = defaults;
    selected.selectedProvider = UsageProviderKind::anthropic;
    // With a provider chosen all 25 keys appear, with selectedProvider in third place.
    EXPECT_EQ(writtenKeys(selected), preferenceKeys);
    EXPECT_EQ(encodeJsonValue(selected)["selectedProvider"], "anthropic");
}

TEST(DashboardPreferencesTest, PresentValuesReplaceDefaultsAndRoundTrip) {
    // Every value differs from its default, several beyond natural ranges, such as hour 25, minute
    // 61 and a negative threshold, and these decode as given; iPhoneOnlyKey is unknown.
    const std::string changedAll = R"({
      "displayMode": "used", "resetTimeMode": "absolute", "selectedProvider": "copilot",
      "paceHintsEnabled": false, "tapToRefreshEnabled": false, "paceAlertsEnabled": true,
      "paceAlertThreshold": -5, "dailyGoalEnabled": true, "dailyTokenGoal": 0, "dailyGoalReminderEnabled": true,
      "dailyGoalReminderHour": 25, "dailyGoalReminderMinute": 61, "dailyGoalReminderThreshold": 1.5,
      "quotaAlertsEnabled": true, "quotaAlertThresholds": [], "resetNotificationsEnabled": true,
      "forecastAlertsEnabled": true, "resetCreditAlertsEnabled": false, "mutedAlertWindows": ["5h", "weekly"],
      "monthlyBudgetEnabled": true, "monthlyBudgetUSD": 20, "monthlyBudgetAlertEnabled": true,
      "monthlyBudgetAlertThreshold": 0.5, "quotaLiveActivitiesEnabled": true, "focusLiveActivityEnabled": false,
      "iPhoneOnlyKey": 3
    })";
    const DashboardPreferences preferences = decodeJson<DashboardPreferences>(changedAll);
    EXPECT_TRUE(preferences.quotaAlertThresholds.empty());  // a present empty list stays empty
    EXPECT_EQ(preferences.monthlyBudgetUSD, 20.0);
    EXPECT_EQ(preferences.dailyGoalReminderHour, 25);
    nlohmann::json expected = parsed(changedAll);
    // The unknown key is dropped, so the encoded form equals the input without it.
    expected.erase("iPhoneOnlyKey");
    EXPECT_EQ(parsed(encodeJson(preferences)), expected);
    // Every field differs from its default, so a field missing from the coded form shows here.
    EXPECT_EQ(decodeJson<DashboardPreferences>(encodeJson(preferences)), preferences);

    // Missing and null keep the default.
    expectEqualAndHashAlike(decodeJson<DashboardPreferences>(R"({"selectedProvider":null,"monthlyBudgetUSD":null})"),
                            DashboardPreferences{});

    // A single present key replaces only its own default.
    const DashboardPreferences used = decodeJson<DashboardPreferences>(R"({"displayMode":"used"})");
    EXPECT_EQ(used.displayMode, UsageDisplayMode::used);
    DashboardPreferences onlyModeChanged;
    onlyModeChanged.displayMode = UsageDisplayMode::used;
    EXPECT_EQ(used, onlyModeChanged);
    EXPECT_NE(used, DashboardPreferences{});

    // Threshold order counts: 90 then 75 differs from the default of 75 then 90.
    const auto thresholds = decodeJson<DashboardPreferences>(R"({"quotaAlertThresholds":[90,75]})");
    EXPECT_NE(thresholds, DashboardPreferences{});
}

TEST(DashboardPreferencesTest, ABadValueFailsTheWholeRecord) {
    const std::string valid = R"({"displayMode":"remaining","selectedProvider":"anthropic","dailyTokenGoal":1000,)"
                              R"("monthlyBudgetUSD":20.5,"quotaAlertThresholds":[75],"mutedAlertWindows":["5h"]})";
    // Unlike missing or null keys, a present value of the wrong type or outside the integer range
    // fails the whole record instead of falling back to its default.
    expectFailures<DashboardPreferences>(
        valid, {
                   {"/selectedProvider", R"("claude")", ErrorKind::dataCorrupted, "selectedProvider"},
                   {"/displayMode", R"("Used")", ErrorKind::dataCorrupted, "displayMode"},
                   {"/resetTimeMode", "0", ErrorKind::typeMismatch, "resetTimeMode"},
                   {"/dailyTokenGoal", "2.5", ErrorKind::dataCorrupted, "dailyTokenGoal"},
                   {"/dailyTokenGoal", "1e30", ErrorKind::dataCorrupted, "dailyTokenGoal"},
                   {"/paceHintsEnabled", R"("yes")", ErrorKind::typeMismatch, "paceHintsEnabled"},
                   {"/quotaAlertThresholds", "75", ErrorKind::typeMismatch, "quotaAlertThresholds"},
                   {"/quotaAlertThresholds/0", "75.5", ErrorKind::dataCorrupted, "quotaAlertThresholds.Index 0"},
                   {"/mutedAlertWindows/0", "1", ErrorKind::typeMismatch, "mutedAlertWindows.Index 0"},
                   {"/monthlyBudgetUSD", "false", ErrorKind::typeMismatch, "monthlyBudgetUSD"},
               });
    // The top level must be an object; an array fails.
    EXPECT_THROW(decodeJson<DashboardPreferences>("[]"), DecodingError);

    DashboardPreferences infinite;
    // Non-finite doubles are refused on encoding here, as in the other records.
    infinite.monthlyBudgetAlertThreshold = INFINITY;
    EXPECT_THROW(encodeJson(infinite), EncodingError);
}

}  // namespace
}  // namespace tallio
