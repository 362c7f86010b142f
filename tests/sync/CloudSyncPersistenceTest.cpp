#include "model/UUID.h"
#include "platform/UserDefaults.h"
#include "sync/CloudSyncPersistence.h"
#include "sync/SyncValuesFixtures.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace tallio {
namespace {

using test::at;
using test::zone;

// A persistence over a real settings file in a temporary folder; reopen() starts over on
// the same file, as a new run of the program would.
class CloudSyncPersistenceTest : public ::testing::Test {
protected:
    CloudSyncPersistenceTest() { reopen(); }

    void reopen() {
        persistence.reset();
        defaults = std::make_unique<SettingsFileUserDefaults>(dir / "settings.ini");
        persistence = std::make_unique<CloudSyncPersistence>(*defaults);
    }

    test::TempDir dir;
    std::unique_ptr<SettingsFileUserDefaults> defaults;
    std::unique_ptr<CloudSyncPersistence> persistence;
};

TEST_F(CloudSyncPersistenceTest, RequestedEnabledTellsNeverChosenFromOff) {
    EXPECT_EQ(persistence->requestedEnabled(), std::nullopt);
    defaults->setBoolean(CloudSyncPersistence::requestedEnabledKey, false);
    reopen();
    EXPECT_EQ(persistence->requestedEnabled(), false);
    defaults->setBoolean(CloudSyncPersistence::requestedEnabledKey, true);
    reopen();
    EXPECT_EQ(persistence->requestedEnabled(), true);
    defaults->setString(CloudSyncPersistence::requestedEnabledKey, "not a flag");
    EXPECT_EQ(persistence->requestedEnabled(), false);
}

TEST_F(CloudSyncPersistenceTest, FirstPublishMakesALowerCaseIdentifierAndRevisionOne) {
    const CloudSyncPublishSource first = persistence->nextSourceMetadata(CloudSyncSourceKind::macCompanion);
    EXPECT_EQ(first.kind, CloudSyncSourceKind::macCompanion);
    EXPECT_EQ(first.revision, 1u);
    const auto id = UUID::fromString(first.deviceID);
    ASSERT_TRUE(id) << first.deviceID;
    EXPECT_EQ(first.deviceID, id->lowercaseString());
    reopen();
    const CloudSyncPublishSource second = persistence->nextSourceMetadata(CloudSyncSourceKind::phone);
    EXPECT_EQ(second.kind, CloudSyncSourceKind::phone);
    EXPECT_EQ(second.deviceID, first.deviceID);
    EXPECT_EQ(second.revision, 2u);
    EXPECT_EQ(defaults->integer(CloudSyncPersistence::sourceRevisionKey), 2);
}

TEST_F(CloudSyncPersistenceTest, StoredIdentifierAndRevisionAreTakenAsTheyAre) {
    constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
    struct Case {
        std::optional<std::string> storedID;  // none: nothing stored
        std::optional<int64_t> storedRevision;
        bool keepsID;
        uint64_t firstRevision;
        uint64_t secondRevision;
        int64_t storedAfter;
    } const cases[] = {
        {std::nullopt, std::nullopt, false, 1, 2, 2},
        {"", 7, false, 8, 9, 9},
        {"ABCDEF-Upper-Case", -5, true, 1, 2, 2},
        {"not-a-uuid", 0, true, 1, 2, 2},
        {"x", kLargest - 1, true, static_cast<uint64_t>(kLargest), 9223372036854775808u, kLargest},
        {"x", kLargest, true, 9223372036854775808u, 9223372036854775808u, kLargest},
    };
    for (const auto& c : cases) {
        defaults->remove(CloudSyncPersistence::sourceDeviceIDKey);
        defaults->remove(CloudSyncPersistence::sourceRevisionKey);
        if (c.storedID) defaults->setString(CloudSyncPersistence::sourceDeviceIDKey, *c.storedID);
        if (c.storedRevision) defaults->setInteger(CloudSyncPersistence::sourceRevisionKey, *c.storedRevision);
        reopen();
        const auto first = persistence->nextSourceMetadata(CloudSyncSourceKind::macCompanion);
        const auto second = persistence->nextSourceMetadata(CloudSyncSourceKind::macCompanion);
        const std::string where = c.storedID.value_or("(none)");
        if (c.keepsID) {
            EXPECT_EQ(first.deviceID, *c.storedID) << where;
        } else {
            EXPECT_TRUE(UUID::fromString(first.deviceID)) << where;
        }
        EXPECT_EQ(second.deviceID, first.deviceID) << where;
        EXPECT_EQ(first.revision, c.firstRevision) << where;
        EXPECT_EQ(second.revision, c.secondRevision) << where;
        EXPECT_EQ(defaults->integer(CloudSyncPersistence::sourceRevisionKey), c.storedAfter) << where;
    }
}

// --- published daily values ----------------------------------------------------------

// Merges in a time zone east of UTC and one west of it.
class CloudSyncMergeTest : public CloudSyncPersistenceTest, public ::testing::WithParamInterface<const char*> {
protected:
    CloudSyncMergeTest() : tz(GetParam()), calendar(zone(GetParam())), now(at(calendar, 2025, 3, 30, 18)) {}

    // The history's summaries are dated at the start of their day; `hour` moves that instant
    // within the first half of the day, which still reads as the same day.
    DailyUsageSummary summary(UsageProviderKind provider, int64_t daysBack, int64_t input, int64_t hour = 0) const {
        DailyUsageSummary result;
        result.provider = provider;
        const auto day = calendar.dateByAddingDays(-daysBack, at(calendar, 2025, 3, 30, hour));
        result.day = *day;
        result.inputTokens = input;
        result.outputTokens = 2 * input;
        result.requestCount = 3;
        result.costUSD = 0.5;
        result.topModel = "gpt-5";
        return result;
    }

    std::map<std::string, CloudSyncDailyValue> publish(const std::vector<DailyUsageSummary>& summaries, Date stamp,
                                                       bool withSource = true) {
        std::optional<CloudSyncPublishSource> source;
        if (withSource) source = persistence->nextSourceMetadata(CloudSyncSourceKind::macCompanion);
        return persistence->mergedDailyValues(summaries, stamp, now, source);
    }

    test::ScopedTimeZone tz;
    Calendar calendar;
    Date now;
};

TEST_P(CloudSyncMergeTest, UnchangedDaysKeepTheirStampAndSource) {
    const auto openAI = UsageProviderKind::openAI;
    const std::vector<DailyUsageSummary> summaries{summary(openAI, 0, 10), summary(openAI, 1, 20),
                                                   summary(UsageProviderKind::kimi, 0, 30)};
    const auto first = publish(summaries, Date{100});
    ASSERT_EQ(first.size(), 3u);
    const CloudSyncDailyValue& today = first.at("openAI-2025-03-30");
    EXPECT_EQ(today.updatedAt, Date{100});
    EXPECT_EQ(today.summary.day, calendar.startOfDay(summaries[0].day));
    EXPECT_EQ(today.logicalDay, (CloudSyncLogicalDay{2025, 3, 30}));
    ASSERT_TRUE(today.source);
    EXPECT_EQ(today.source->revision, 1u);
    EXPECT_EQ(today.source->accountScope, "private.openAI");
    EXPECT_EQ(first.at("kimi-2025-03-30").source->accountScope, "private.kimi");
    EXPECT_EQ(first.at("openAI-2025-03-29").summary.inputTokens, 20);

    reopen();
    EXPECT_EQ(persistence->loadDailyValues(), first);
    const auto second = publish(summaries, Date{200});
    EXPECT_EQ(second, first);  // first stamps and revision 1, though revision 2 was handed out

    auto changed = summaries;
    changed[1].outputTokens += 1;
    const auto third = publish(changed, Date{300});
    EXPECT_EQ(third.at("openAI-2025-03-30"), first.at("openAI-2025-03-30"));
    EXPECT_EQ(third.at("openAI-2025-03-29").updatedAt, Date{300});
    EXPECT_EQ(third.at("openAI-2025-03-29").source->revision, 3u);
    EXPECT_EQ(persistence->loadDailyValues(), third);
}

TEST_P(CloudSyncMergeTest, SourcelessAndBackfilledValuesAreStampedAnew) {
    const auto grok = UsageProviderKind::grok;
    const auto withoutSource = publish({summary(grok, 0, 10)}, Date{100}, false);
    EXPECT_FALSE(withoutSource.at("grok-2025-03-30").source);
    // Equal figures, no source given: the stored value stays.
    EXPECT_EQ(publish({summary(grok, 0, 10)}, Date{150}, false), withoutSource);
    // Equal figures, a source given now: the value takes the new stamp and source.
    const auto withSource = publish({summary(grok, 0, 10)}, Date{200});
    EXPECT_EQ(withSource.at("grok-2025-03-30").updatedAt, Date{200});
    EXPECT_TRUE(withSource.at("grok-2025-03-30").source);
    // A stored value with a source stays when a later merge gives none.
    EXPECT_EQ(publish({summary(grok, 0, 10)}, Date{250}, false), withSource);

    DailyUsageSummary backfill = summary(grok, 0, 10);
    backfill.isBackfill = false;
    EXPECT_EQ(publish({backfill}, Date{300}).at("grok-2025-03-30").updatedAt, Date{300});
    EXPECT_EQ(publish({backfill}, Date{400}).at("grok-2025-03-30").updatedAt, Date{400});
    // What was stored carries no backfill flag.
    EXPECT_FALSE(persistence->loadDailyValues().at("grok-2025-03-30").summary.isBackfill);
}

TEST_P(CloudSyncMergeTest, OnlyTheWindowIsKeptAndRepeatedDaysArePreferred) {
    const auto zai = UsageProviderKind::zai;
    publish({summary(zai, 300, 1), summary(zai, 2, 1)}, Date{100});
    ASSERT_EQ(persistence->loadDailyValues().size(), 2u);

    auto officialEarly = summary(zai, 1, 5, 1);
    officialEarly.costSource = UsageCostSource::official;
    const auto merged = publish(
        {
            summary(zai, 365, 1),                           // the day before the window start
            summary(zai, -1, 1),                            // tomorrow
            summary(zai, 364, 7, 0),                        // the window start, at its first hour
            summary(zai, 0, 1, 0), summary(zai, 0, 2, 11),  // one day twice: the later in the list
            officialEarly, summary(zai, 1, 9, 10),          // an authoritative value stays first
        },
        Date{200});
    std::map<std::string, int64_t> tokens;
    for (const auto& [key, value] : merged) tokens[key] = value.summary.inputTokens;
    EXPECT_EQ(tokens,
              (std::map<std::string, int64_t>{{"zai-2024-03-31", 7}, {"zai-2025-03-29", 5}, {"zai-2025-03-30", 2}}));
    // Days no summary names any more, or that left the window, are gone from the store.
    EXPECT_EQ(persistence->loadDailyValues(), merged);
}

TEST_P(CloudSyncMergeTest, UndecodableStoredValuesReadAsEmptyAndAreReplaced) {
    const auto cursor = UsageProviderKind::cursor;
    const auto first = publish({summary(cursor, 0, 10)}, Date{100});
    const std::string good = *defaults->data(CloudSyncPersistence::dailyValuesKey);
    std::string oneBadEntry = good;
    oneBadEntry.replace(oneBadEntry.find("\"cursor\""), 8, "\"nobody\"");
    std::string deep = R"({"cursor-2025-03-30":)";
    for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
    deep += "1" + std::string(100001, '}');
    for (const std::string& stored :
         {std::string("not json"), oneBadEntry, std::string("[]"), deep, std::string(100000, '[')}) {
        defaults->setData(CloudSyncPersistence::dailyValuesKey, stored);
        reopen();
        EXPECT_TRUE(persistence->loadDailyValues().empty()) << stored.substr(0, 40);
        EXPECT_EQ(defaults->data(CloudSyncPersistence::dailyValuesKey), stored);  // left alone by a read
        const auto merged = publish({summary(cursor, 0, 10)}, Date{200});
        EXPECT_EQ(merged.at("cursor-2025-03-30").updatedAt, Date{200}) << stored.substr(0, 40);
        EXPECT_EQ(persistence->loadDailyValues(), merged);
    }
    // A value that cannot be written removes the key; the merge still returns it.
    auto notANumber = summary(cursor, 0, 10);
    notANumber.costUSD = std::nan("");
    EXPECT_EQ(publish({notANumber}, Date{300}).size(), 1u);
    EXPECT_FALSE(defaults->contains(CloudSyncPersistence::dailyValuesKey));
}

INSTANTIATE_TEST_SUITE_P(EastAndWest, CloudSyncMergeTest, ::testing::Values("Europe/Berlin", "America/Los_Angeles"),
                         [](const auto& param) {
                             std::string name = param.param;
                             return name.substr(0, name.find('/'));
                         });

// Rows of the history hold the local midnights of the zone they were imported in. After the
// computer moved to another zone, each still publishes under its own date, across the
// daylight-saving changes of March 2026 in America and in Europe.
TEST_F(CloudSyncPersistenceTest, DaysImportedInAnotherZoneKeepTheirDates) {
    struct Case {
        const char* importedIn;
        const char* publishedIn;
    } const cases[] = {
        {"Europe/Berlin", "America/New_York"},
        {"America/Los_Angeles", "Europe/Berlin"},
    };
    for (const Case& c : cases) {
        test::ScopedTimeZone tz(c.publishedIn);
        const Calendar imported = zone(c.importedIn);
        const Calendar published = zone(c.publishedIn);
        std::vector<DailyUsageSummary> summaries;
        std::map<std::string, int64_t> expected;
        for (int64_t index = 0; index < 40; ++index) {
            DailyUsageSummary summary;
            summary.provider = UsageProviderKind::anthropic;
            summary.day = *imported.dateByAddingDays(index, at(imported, 2026, 3, 1));
            summary.inputTokens = index + 1;
            summaries.push_back(summary);
            expected["anthropic-" + CloudSyncLogicalDay::fromDate(summary.day, imported).formatted()] = index + 1;
        }
        const auto merged =
            persistence->mergedDailyValues(summaries, Date{100}, at(published, 2026, 4, 20, 12), std::nullopt);
        std::map<std::string, int64_t> tokens;
        for (const auto& [key, value] : merged) {
            tokens[key] = value.summary.inputTokens;
            EXPECT_EQ(value.summary.day, value.logicalDay.startDate(published)) << key;
        }
        EXPECT_EQ(tokens, expected) << c.importedIn << " published in " << c.publishedIn;
    }
}

// --- the sync service's keys -----------------------------------------------------------

TEST_F(CloudSyncPersistenceTest, SystemFieldsRoundTripAsAPropertyList) {
    EXPECT_TRUE(persistence->loadSystemFields().empty());
    std::string everyByte;
    for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
    const std::map<std::string, std::string> fields{
        {"daily.anthropic-2025-03-05", everyByte},
        {"account.openAI", ""},
        {"odd <name> & \"quotes\" ü", "\x01\x02"},
    };
    persistence->saveSystemFields(fields);
    reopen();
    EXPECT_EQ(persistence->loadSystemFields(), fields);
    const std::string stored = *defaults->data(CloudSyncPersistence::systemFieldsKey);
    EXPECT_NE(stored.find("<!DOCTYPE plist"), std::string::npos);
    EXPECT_NE(stored.find("<key>account.openAI</key>"), std::string::npos);

    persistence->saveSystemFields({});
    EXPECT_TRUE(persistence->loadSystemFields().empty());
    EXPECT_TRUE(defaults->contains(CloudSyncPersistence::systemFieldsKey));

    // A name that a property list cannot carry does not encode: the key is removed.
    persistence->saveSystemFields({{std::string("bad\x01name"), "x"}});
    EXPECT_FALSE(defaults->contains(CloudSyncPersistence::systemFieldsKey));
    persistence->saveSystemFields({{std::string("bad\xff"), "x"}});
    EXPECT_FALSE(defaults->contains(CloudSyncPersistence::systemFieldsKey));
}

TEST_F(CloudSyncPersistenceTest, UndecodableSystemFieldsReadAsEmpty) {
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    const std::string cases[] = {
        "garbage",
        head + "<dict><key>a</key><data>QUJD</data>",                    // cut short
        head + "<dict><key>a</key><string>ABC</string></dict></plist>",  // not data
        head + "<dict><key>a</key><data>QU*D</data></dict></plist>",     // not base64
        head + "<dict><key>a</key></dict></plist>",                      // key without value
        head + "<dict><data>QUJD</data></dict></plist>",                 // value without key
        head + "<array><data>QUJD</data></array></plist>",               // not a dictionary
        head + "<dict/><dict/></plist>",
        "<?xml version=\"1.0\"?><dict><key>a</key><data>QUJD</data></dict>",  // no plist element
        head + "<dict><key>a<b/></key><data>QUJD</data></dict></plist>",
        head + "<dict></dict></plist><more/>",
    };
    for (const std::string& stored : cases) {
        defaults->setData(CloudSyncPersistence::systemFieldsKey, stored);
        EXPECT_TRUE(persistence->loadSystemFields().empty()) << stored;
        EXPECT_EQ(defaults->data(CloudSyncPersistence::systemFieldsKey), stored);
    }
    defaults->setData(CloudSyncPersistence::systemFieldsKey,
                      head + "<dict>\n\t<key>a</key>\n\t<data>\n\tQUJD\n\tRA==\n\t</data>\n</dict></plist>");
    EXPECT_EQ(persistence->loadSystemFields(), (std::map<std::string, std::string>{{"a", "ABCD"}}));
}

// Stands in for the sync engine's state serialization.
struct EngineState final {
    std::string token;
    double weight = 0;
    static EngineState decode(const JsonDecoder& d) { return {d.decode<std::string>("token"), d.decode<double>("w")}; }
    Json encode() const { return JsonObjectWriter().set("token", token).set("w", weight).take(); }
    friend bool operator==(const EngineState&, const EngineState&) = default;
};

TEST_F(CloudSyncPersistenceTest, ResetForgetsOnlyTheEnginesKeys) {
    EXPECT_FALSE(persistence->loadEngineState<EngineState>());
    EXPECT_FALSE(persistence->zoneCreated());
    defaults->setBoolean(CloudSyncPersistence::requestedEnabledKey, true);
    const auto source = persistence->nextSourceMetadata(CloudSyncSourceKind::macCompanion);
    persistence->saveEngineState(EngineState{"abc", 1.5});
    persistence->setZoneCreated(true);
    persistence->saveSystemFields({{"account.grok", "fields"}});
    persistence->saveDailyValues({{"grok-2025-03-05", test::dailyValue(1, 2, 3)}});
    reopen();
    EXPECT_EQ(persistence->loadEngineState<EngineState>(), (EngineState{"abc", 1.5}));
    EXPECT_TRUE(persistence->zoneCreated());

    persistence->resetSyncState();
    reopen();
    EXPECT_FALSE(persistence->loadEngineState<EngineState>());
    EXPECT_FALSE(persistence->zoneCreated());
    EXPECT_TRUE(persistence->loadSystemFields().empty());
    EXPECT_FALSE(defaults->contains(CloudSyncPersistence::zoneCreatedKey));
    EXPECT_EQ(persistence->requestedEnabled(), true);
    EXPECT_EQ(persistence->loadDailyValues().size(), 1u);
    const auto next = persistence->nextSourceMetadata(CloudSyncSourceKind::macCompanion);
    EXPECT_EQ(next.deviceID, source.deviceID);
    EXPECT_EQ(next.revision, source.revision + 1);
}

TEST_F(CloudSyncPersistenceTest, EngineStateThatDoesNotCodeIsDropped) {
    persistence->saveEngineState(EngineState{"abc", 1.5});
    persistence->saveEngineState(EngineState{"abc", std::numeric_limits<double>::infinity()});
    EXPECT_FALSE(defaults->contains(CloudSyncPersistence::engineStateKey));
    persistence->saveEngineState(EngineState{std::string("\xff\xfe"), 1});  // text that is not UTF-8
    EXPECT_FALSE(defaults->contains(CloudSyncPersistence::engineStateKey));
    defaults->setData(CloudSyncPersistence::engineStateKey, R"({"token": 5, "w": 1})");
    EXPECT_FALSE(persistence->loadEngineState<EngineState>());
}

}  // namespace
}  // namespace tallio
