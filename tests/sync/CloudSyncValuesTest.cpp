#include "model/Coding.h"
#include "sync/CloudSyncStatus.h"
#include "sync/CloudSyncValues.h"
#include "sync/SyncValuesFixtures.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

namespace tallio {
namespace {

using test::dailyValue;
using test::source;

// Compares JSON texts as values, whatever the order of their keys.
nlohmann::json plain(const std::string& text) { return nlohmann::json::parse(text); }

constexpr const char* kFullDailyValue = R"({
    "provider": "anthropic", "logicalDay": {"year": 2025, "month": 3, "day": 5},
    "inputTokens": 1200, "cachedInputTokens": 300, "outputTokens": 450, "requestCount": 7,
    "costUSD": 1.25, "costSource": "estimated", "topModel": "claude-sonnet-4-5", "unpricedTokens": 12,
    "dataOrigin": "localImport", "modelTokens": {"claude-sonnet-4-5": 1650},
    "updatedAt": 763000000.5,
    "source": {"kind": "phone", "deviceID": "PHONE-1", "revision": 18446744073709551615, "accountScope": "private.anthropic"}
})";

TEST(CloudSyncDailyValueTest, FlatFormRoundTrips) {
    test::ScopedTimeZone tz("America/Los_Angeles");
    const auto value = decodeJson<CloudSyncDailyValue>(kFullDailyValue);
    EXPECT_EQ(value.logicalDay, (CloudSyncLogicalDay{2025, 3, 5}));
    EXPECT_EQ(value.summary.day, Date::fromUnixSeconds(1741161600));  // 2025-03-05 00:00 PST
    EXPECT_EQ(value.summary.requestCount, 7);
    EXPECT_EQ(value.summary.costSource, UsageCostSource::estimated);
    EXPECT_EQ(value.summary.dataOrigin, UsageDataOrigin::localImport);
    EXPECT_EQ(value.updatedAt, Date{763000000.5});
    ASSERT_TRUE(value.source);
    EXPECT_EQ(value.source->kind, CloudSyncSourceKind::phone);
    EXPECT_EQ(value.source->revision, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(plain(encodeJson(value)), plain(kFullDailyValue));
    EXPECT_EQ(decodeJson<CloudSyncDailyValue>(encodeJson(value)), value);
}

TEST(CloudSyncDailyValueTest, AbsentOptionalsStayAbsentAndDayAndBackfillAreNotCarried) {
    test::ScopedTimeZone tz("Europe/Berlin");
    const char* minimal = R"({"provider": "cursor", "logicalDay": {"year": 2025, "month": 3, "day": 30},
        "inputTokens": 1, "cachedInputTokens": 0, "outputTokens": 2, "updatedAt": 0,
        "day": 12345, "isBackfill": true, "requestCount": null, "somethingNew": [1, 2]})";
    const auto value = decodeJson<CloudSyncDailyValue>(minimal);
    const DailyUsageSummary& s = value.summary;
    EXPECT_FALSE(s.requestCount || s.costUSD || s.costSource || s.topModel || s.unpricedTokens || s.dataOrigin ||
                 s.modelTokens || s.isBackfill || value.source);
    EXPECT_EQ(s.day, Date::fromUnixSeconds(1743289200));  // the start of that day in Berlin
    EXPECT_EQ(plain(encodeJson(value)), plain(R"({"provider": "cursor",
        "logicalDay": {"year": 2025, "month": 3, "day": 30},
        "inputTokens": 1, "cachedInputTokens": 0, "outputTokens": 2, "updatedAt": 0})"));

    // A day whose numbers form no date is kept as written, starting in the distant past.
    const auto odd = decodeJson<CloudSyncDailyValue>(R"({"provider": "cursor",
        "logicalDay": {"year": 2025, "month": 2, "day": 30}, "inputTokens": 1, "cachedInputTokens": 0,
        "outputTokens": 2, "updatedAt": 0})");
    EXPECT_EQ(odd.logicalDay, (CloudSyncLogicalDay{2025, 2, 30}));
    EXPECT_EQ(odd.summary.day, Date::distantPast());
    EXPECT_EQ(odd.dayKey(), "cursor-2025-02-30");
}

struct FailureCase {
    const char* patch;  // merged into the full value (RFC 7386: null removes a key)
    const char* where;  // coding path of the error
};

TEST(CloudSyncDailyValueTest, DecodingIsStrict) {
    const FailureCase cases[] = {
        {R"({"provider": "Anthropic"})", "provider"},
        {R"({"provider": null})", "provider"},
        {R"({"logicalDay": null})", "logicalDay"},
        {R"({"logicalDay": {"day": null}})", "logicalDay.day"},
        {R"({"logicalDay": {"year": 2025.5, "month": 3, "day": 5}})", "logicalDay.year"},
        {R"({"inputTokens": "12"})", "inputTokens"},
        {R"({"cachedInputTokens": null})", "cachedInputTokens"},
        {R"({"outputTokens": 9223372036854775808})", "outputTokens"},
        {R"({"requestCount": 1.5})", "requestCount"},
        {R"({"costUSD": "1.25"})", "costUSD"},
        {R"({"costSource": "free"})", "costSource"},
        {R"({"topModel": 4})", "topModel"},
        {R"({"dataOrigin": "phone"})", "dataOrigin"},
        {R"({"modelTokens": {"a": 1.5}})", "modelTokens.a"},
        {R"({"updatedAt": null})", "updatedAt"},
        {R"({"updatedAt": "2025-03-05"})", "updatedAt"},
        {R"({"source": {"kind": "tablet", "deviceID": "A", "revision": 1, "accountScope": "x"}})", "source.kind"},
        {R"({"source": {"deviceID": null}})", "source.deviceID"},
        {R"({"source": {"kind": "phone", "deviceID": "A", "revision": -1, "accountScope": "x"}})", "source.revision"},
        {R"({"source": {"kind": "phone", "deviceID": "A", "revision": 18446744073709551616, "accountScope": "x"}})",
         "source.revision"},
        {R"({"source": {"kind": "phone", "deviceID": "A", "revision": 2.5, "accountScope": "x"}})", "source.revision"},
        {R"({"source": {"accountScope": null}})", "source.accountScope"},
        {R"({"source": []})", "source"},
        // Keys are read in a fixed order and the first failure is reported.
        {R"({"provider": "nobody", "updatedAt": null})", "updatedAt"},
        {R"({"provider": "nobody", "logicalDay": 3})", "logicalDay"},
        {R"({"inputTokens": null, "source": {"kind": "x"}})", "source.kind"},
    };
    for (const auto& c : cases) {
        nlohmann::json document = plain(kFullDailyValue);
        document.merge_patch(plain(c.patch));
        try {
            decodeJson<CloudSyncDailyValue>(document.dump());
            ADD_FAILURE() << "decoded " << c.patch;
        } catch (const DecodingError& error) {
            EXPECT_EQ(codingPathText(error.codingPath()), c.where) << c.patch;
        }
    }
    // Numbers beyond the range of a double are refused, not read as infinity.
    for (const auto& [from, to] : {std::pair{"\"costUSD\": 1.25", "\"costUSD\": -1e400"},
                                   std::pair{"\"updatedAt\": 763000000.5", "\"updatedAt\": 1e400"}}) {
        std::string text = kFullDailyValue;
        text.replace(text.find(from), std::string(from).size(), to);
        EXPECT_THROW(decodeJson<CloudSyncDailyValue>(text), DecodingError) << to;
    }
    EXPECT_THROW(decodeJson<CloudSyncDailyValue>("{"), DecodingError);
    EXPECT_THROW(decodeJson<CloudSyncDailyValue>("[]"), DecodingError);
}

TEST(CloudSyncDailyValueTest, NonFiniteNumbersDoNotEncode) {
    CloudSyncDailyValue value = dailyValue(1, 2, 0);
    value.summary.costUSD = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(encodeJson(value), EncodingError);
    value.summary.costUSD = 1;
    value.updatedAt = Date{std::numeric_limits<double>::infinity()};
    EXPECT_THROW(encodeJson(value), EncodingError);
}

TEST(CloudSyncDailyValueTest, EqualityAndHashingCoverEveryField) {
    const CloudSyncDailyValue base = dailyValue(10, 20, 5, source("A", 1));
    std::vector<CloudSyncDailyValue> variants(9, base);
    variants[0].summary.isBackfill = false;
    variants[1].summary.modelTokens = std::map<std::string, int64_t>{};
    variants[2].logicalDay.day = 6;
    variants[3].updatedAt = Date{6};
    variants[4].source.reset();
    variants[5].source->revision = 2;
    variants[6].source->accountScope = "private.openAI";
    variants[7].source->kind = CloudSyncSourceKind::phone;
    variants[8].summary.day = Date{1};
    std::unordered_set<CloudSyncDailyValue> distinct{base};
    for (const auto& variant : variants) {
        EXPECT_NE(variant, base);
        distinct.insert(variant);
    }
    EXPECT_EQ(distinct.size(), variants.size() + 1);
    EXPECT_EQ(distinct.count(dailyValue(10, 20, 5, source("A", 1))), 1u);
    CloudSyncDailyValue notANumber = base;
    notANumber.summary.costUSD = std::nan("");
    EXPECT_NE(notANumber, notANumber);
}

UsageAccount sampleAccount() {
    UsageAccount account;
    account.id = *UUID::fromString("B889187F-509A-48DE-9AAC-0B35D0EE3868");
    account.provider = UsageProviderKind::openRouter;
    account.displayName = "OpenRouter";
    account.email = "key";
    account.plan = "Pay as you go";
    account.updatedAt = Date{700000000};
    return account;
}

TEST(CloudSyncAccountValueTest, AbsentUpdatedAtTakesTheAccountsOwn) {
    const std::string account = encodeJson(sampleAccount());
    const auto value = decodeJson<CloudSyncAccountValue>(R"({"account": )" + account + "}");
    EXPECT_EQ(value.account, sampleAccount());
    EXPECT_EQ(value.updatedAt, Date{700000000});
    EXPECT_FALSE(value.source);
    EXPECT_EQ(plain(encodeJson(value)), plain(R"({"account": )" + account + R"(, "updatedAt": 700000000})"));

    const std::string full = R"({"account": )" + account + R"(, "updatedAt": 700000123.25, "source":
        {"kind": "macCompanion", "deviceID": "b8", "revision": 3, "accountScope": "private.openRouter"}})";
    const auto withSource = decodeJson<CloudSyncAccountValue>(full);
    EXPECT_EQ(withSource.updatedAt, Date{700000123.25});
    EXPECT_EQ(withSource.source, source("b8", 3, "private.openRouter"));
    EXPECT_EQ(plain(encodeJson(withSource)), plain(full));

    EXPECT_THROW(decodeJson<CloudSyncAccountValue>(R"({"updatedAt": 1})"), DecodingError);
    EXPECT_THROW(decodeJson<CloudSyncAccountValue>(R"({"account": )" + account + R"(, "updatedAt": "x"})"),
                 DecodingError);
    EXPECT_NE(std::hash<CloudSyncAccountValue>()(value), std::hash<CloudSyncAccountValue>()(withSource));
}

TEST(CloudSyncPreferencesValueTest, BothKeysAreRequiredAndPreferencesFillDefaults) {
    const auto value = decodeJson<CloudSyncPreferencesValue>(R"({"preferences": {}, "updatedAt": 42})");
    EXPECT_EQ(value.preferences, DashboardPreferences{});
    EXPECT_EQ(value.updatedAt, Date{42});
    EXPECT_EQ(decodeJson<CloudSyncPreferencesValue>(encodeJson(value)), value);
    EXPECT_TRUE(plain(encodeJson(value)).contains("preferences"));
    EXPECT_THROW(decodeJson<CloudSyncPreferencesValue>(R"({"preferences": {}})"), DecodingError);
    EXPECT_THROW(decodeJson<CloudSyncPreferencesValue>(R"({"updatedAt": 42})"), DecodingError);
}

// --- reconciling rules ---------------------------------------------------------------

enum class Winner { held, incoming };

struct PreferredCase {
    const char* name;
    CloudSyncDailyValue held;
    CloudSyncDailyValue incoming;
    Winner winner;
};

CloudSyncDailyValue official(CloudSyncDailyValue value) {
    value.summary.costSource = UsageCostSource::official;
    return value;
}

CloudSyncDailyValue fromProvider(CloudSyncDailyValue value) {
    value.summary.dataOrigin = UsageDataOrigin::providerAPI;
    value.summary.costSource = UsageCostSource::estimated;
    return value;
}

CloudSyncDailyValue with(CloudSyncDailyValue value, std::optional<int64_t> requests, int64_t cached,
                         std::optional<int64_t> unpriced) {
    value.summary.requestCount = requests;
    value.summary.cachedInputTokens = cached;
    value.summary.unpricedTokens = unpriced;
    return value;
}

TEST(CloudSyncDailyValueTest, PreferredFollowsAuthorityRevisionUsageThenDate) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const auto a1 = source("device-a", 1);
    const auto a2 = source("device-a", 2);
    const auto b1 = source("device-b", 1);
    const PreferredCase cases[] = {
        {"official held beats a later local value", official(dailyValue(1, 1, 10)), dailyValue(9, 9, 20, a1),
         Winner::held},
        {"provider figures beat an older local value", dailyValue(9, 9, 20, a1), fromProvider(dailyValue(1, 1, 10)),
         Winner::incoming},
        {"two authoritative: later held", official(dailyValue(1, 1, 20)), fromProvider(dailyValue(9, 9, 10)),
         Winner::held},
        {"two authoritative: later incoming", official(dailyValue(9, 9, 10, a2)), official(dailyValue(1, 1, 20, a1)),
         Winner::incoming},
        {"two authoritative: tie goes to incoming", official(dailyValue(9, 9, 10)), official(dailyValue(1, 1, 10)),
         Winner::incoming},
        {"held without source: by date", dailyValue(1, 1, 20), dailyValue(9, 9, 10, a1), Winner::held},
        {"incoming without source: by date", dailyValue(9, 9, 10, a1), dailyValue(1, 1, 20), Winner::incoming},
        {"neither has a source: tie to incoming", dailyValue(9, 9, 10), dailyValue(1, 1, 10), Winner::incoming},
        {"other scope: by date", dailyValue(9, 9, 20, a2), dailyValue(1, 1, 10, source("device-a", 3, "private.x")),
         Winner::held},
        {"other scope: tie to incoming", dailyValue(9, 9, 10, a1), dailyValue(1, 1, 10, source("device-b", 1, "s")),
         Winner::incoming},
        {"one device: higher revision held, older date", dailyValue(1, 1, 10, a2), dailyValue(9, 9, 20, a1),
         Winner::held},
        {"one device: higher revision incoming, older date", dailyValue(9, 9, 20, a1), dailyValue(1, 1, 10, a2),
         Winner::incoming},
        {"one device, one revision: by date", dailyValue(1, 1, 20, a1), dailyValue(9, 9, 10, a1), Winner::held},
        {"one device, one revision: tie to incoming", dailyValue(9, 9, 10, a1), dailyValue(1, 1, 10, a1),
         Winner::incoming},
        {"two devices: more tokens held", dailyValue(5, 6, 10, b1), dailyValue(5, 5, 20, a1), Winner::held},
        {"two devices: more tokens incoming", dailyValue(10, 0, 20, a1), dailyValue(0, 11, 10, b1), Winner::incoming},
        {"two devices: requests decide, absent is 0", with(dailyValue(5, 5, 10, b1), std::nullopt, 9, 9),
         with(dailyValue(5, 5, 10, a1), 1, 0, std::nullopt), Winner::incoming},
        {"two devices: cached input decides", with(dailyValue(5, 5, 10, a1), 3, 2, std::nullopt),
         with(dailyValue(5, 5, 10, b1), 3, 1, 9), Winner::held},
        {"two devices: unpriced decides, absent is 0", with(dailyValue(5, 5, 10, b1), 0, 1, std::nullopt),
         with(dailyValue(5, 5, 10, a1), std::nullopt, 1, 1), Winner::incoming},
        {"two devices, all equal: greater device held", dailyValue(5, 5, 10, b1), dailyValue(5, 5, 20, a1),
         Winner::held},
        {"two devices, all equal: greater device incoming", dailyValue(5, 5, 20, a1), dailyValue(5, 5, 10, b1),
         Winner::incoming},
        {"token sums saturate, then requests decide", with(dailyValue(kMax, 5, 10, b1), 0, 0, 0),
         with(dailyValue(kMax, 1, 10, a1), 1, 0, 0), Winner::incoming},
        {"negative sums saturate too", with(dailyValue(-kMax - 1, -1, 10, a1), 2, 0, 0),
         with(dailyValue(-kMax - 1, -2, 10, b1), 1, 0, 0), Winner::held},
    };
    for (const auto& c : cases) {
        const CloudSyncDailyValue expected = c.winner == Winner::held ? c.held : c.incoming;
        EXPECT_EQ(CloudSyncDailyValue::preferred(c.held, c.incoming), expected) << c.name;
    }
}

TEST(CloudSyncDailyValueTest, CompareUsageNeedsOneDayKey) {
    const auto small = dailyValue(1, 1, 0);
    const auto large = dailyValue(2, 1, 0);
    EXPECT_EQ(CloudSyncDailyValue::compareUsage(large, small), 1);
    EXPECT_EQ(CloudSyncDailyValue::compareUsage(small, large), -1);
    EXPECT_EQ(CloudSyncDailyValue::compareUsage(small, with(dailyValue(1, 1, 9), 0, 0, 0)), 0);
    auto otherDay = large;
    otherDay.logicalDay.day = 6;
    EXPECT_EQ(CloudSyncDailyValue::compareUsage(small, otherDay), std::nullopt);
    auto otherProvider = large;
    otherProvider.summary.provider = UsageProviderKind::openAI;
    EXPECT_EQ(CloudSyncDailyValue::compareUsage(small, otherProvider), std::nullopt);
    // Values of two devices for different days fall through to the device ID.
    otherDay.source = source("device-a", 1);
    EXPECT_EQ(CloudSyncDailyValue::preferred(dailyValue(1, 1, 0, source("device-b", 1)), otherDay).source->deviceID,
              "device-b");
}

TEST(CloudSyncAccountValueTest, NewerGoesByDateThenDeviceID) {
    const auto value = [](double updatedAt, std::optional<std::string> device) {
        CloudSyncAccountValue result{sampleAccount(), Date{updatedAt}, std::nullopt};
        if (device) result.source = source(*device, 1, "private.openRouter");
        return result;
    };
    struct Case {
        const char* name;
        CloudSyncAccountValue first;
        CloudSyncAccountValue second;
        bool firstWins;
    } const cases[] = {
        {"later first", value(2, "a"), value(1, "z"), true},
        {"later second", value(1, "z"), value(2, std::nullopt), false},
        {"tie: a source beats none (second)", value(1, std::nullopt), value(1, "a"), false},
        {"tie: a source beats none (first)", value(1, "a"), value(1, std::nullopt), true},
        {"tie: same device gives first", value(1, "a"), value(1, "a"), true},
        {"tie: neither has a source gives first", value(1, std::nullopt), value(1, std::nullopt), true},
        {"tie: greater second device", value(1, "a"), value(1, "b"), false},
        {"tie: greater first device", value(1, "b"), value(1, "a"), true},
        {"tie: an empty device ID equals none", value(1, ""), value(1, std::nullopt), true},
    };
    for (const auto& c : cases) {
        const auto winner = CloudSyncAccountValue::newer(c.first, c.second);
        EXPECT_EQ(winner, c.firstWins ? c.first : c.second) << c.name;
    }
    // Which copy was returned matters when the two values are equal only in date and ID.
    auto first = value(1, "a");
    auto second = value(1, "a");
    second.account.plan = "Free tier";
    EXPECT_EQ(CloudSyncAccountValue::newer(first, second).account.plan, "Pay as you go");
}

TEST(CloudSyncStatusTest, EqualityComparesCaseAndCarriedValue) {
    EXPECT_EQ(CloudSyncStatus(), CloudSyncStatus::disabled());
    EXPECT_EQ(CloudSyncStatus::syncing(), CloudSyncStatus::syncing());
    EXPECT_EQ(CloudSyncStatus::failed("x"), CloudSyncStatus::failed("x"));
    EXPECT_NE(CloudSyncStatus::failed("x"), CloudSyncStatus::failed("y"));
    EXPECT_EQ(CloudSyncStatus::synced(Date{5}), CloudSyncStatus::synced(Date{5}));
    EXPECT_NE(CloudSyncStatus::synced(Date{5}), CloudSyncStatus::synced(Date{6}));
    EXPECT_NE(CloudSyncStatus::disabled(), CloudSyncStatus::unavailable());
    EXPECT_NE(CloudSyncStatus::checkingAccount(), CloudSyncStatus::syncing());
    EXPECT_NE(CloudSyncStatus::failed(""), CloudSyncStatus::disabled());
    EXPECT_NE(CloudSyncStatus::synced(Date{0}), CloudSyncStatus::disabled());
    EXPECT_EQ(CloudSyncStatus::synced(Date{5}).syncedDate(), Date{5});
    EXPECT_EQ(CloudSyncStatus::failed("x").failureMessage(), "x");
    EXPECT_FALSE(CloudSyncStatus::disabled().syncedDate() || CloudSyncStatus::disabled().failureMessage());
}

TEST(CloudSyncOperationGateTest, AcceptsEqualOrHigherRevisions) {
    CloudSyncOperationGate gate;
    EXPECT_FALSE(gate.isEnabled);
    EXPECT_EQ(gate.generation, 0u);
    EXPECT_TRUE(gate.accept(5));  // the first is always taken
    EXPECT_TRUE(gate.accept(5));
    EXPECT_FALSE(gate.accept(4));
    EXPECT_EQ(gate.lastAcceptedRevision, 5u);
    EXPECT_TRUE(gate.accept(std::numeric_limits<uint64_t>::max()));
    EXPECT_FALSE(gate.accept(0));
    CloudSyncOperationGate fresh;
    EXPECT_TRUE(fresh.accept(0));
    EXPECT_EQ(fresh.lastAcceptedRevision, 0u);
}

}  // namespace
}  // namespace tallio
