#include "model/Calendar.h"
#include "sync/CloudSyncLogicalDay.h"
#include "sync/CloudSyncValues.h"
#include "sync/SyncValuesFixtures.h"

#include <QDate>

#include "support/TestSupport.h"
#include <gtest/gtest.h>

namespace tallio {
namespace {

using test::at;
using test::zone;

TEST(CloudSyncLogicalDayTest, DayOfADateFollowsTheCalendarsZone) {
    const Calendar utc = Calendar::utc();
    const Date lateEvening = at(utc, 2025, 3, 5, 23, 30);
    EXPECT_EQ(CloudSyncLogicalDay::fromDate(lateEvening, utc), (CloudSyncLogicalDay{2025, 3, 5}));
    EXPECT_EQ(CloudSyncLogicalDay::fromDate(lateEvening, zone("Asia/Shanghai")), (CloudSyncLogicalDay{2025, 3, 6}));
    EXPECT_EQ(CloudSyncLogicalDay::fromDate(lateEvening, zone("America/Los_Angeles")),
              (CloudSyncLogicalDay{2025, 3, 5}));
    // An instant no calendar can place counts as the first day of year 1.
    EXPECT_EQ(CloudSyncLogicalDay::fromDate(Date{std::nan("")}, utc), (CloudSyncLogicalDay{1, 1, 1}));
}

struct StartCase {
    const char* zone;
    CloudSyncLogicalDay day;
    double unixStart;  // NAN: the distant past
};

TEST(CloudSyncLogicalDayTest, StartIsTheFirstInstantOrTheDistantPast) {
    const StartCase cases[] = {
        {"Europe/Berlin", {2025, 3, 30}, 1743289200},        // the day summer time begins: 23:00 UTC before
        {"Europe/Berlin", {2025, 3, 31}, 1743372000},        // first summer day: 22:00 UTC before
        {"Europe/Berlin", {2025, 10, 26}, 1761429600},       // the day summer time ends
        {"America/Los_Angeles", {2025, 3, 9}, 1741507200},   // 08:00 UTC
        {"America/Los_Angeles", {2025, 3, 10}, 1741590000},  // 07:00 UTC
        {"America/Santiago", {2024, 9, 8}, 1725768000},      // midnight is skipped; the day starts at 01:00
        {"Europe/Berlin", {2024, 2, 29}, 1709161200},
        {"Europe/Berlin", {2025, 2, 29}, NAN},
        {"Europe/Berlin", {2025, 4, 31}, NAN},
        {"Europe/Berlin", {2025, 13, 1}, NAN},
        {"Europe/Berlin", {2025, 0, 10}, NAN},
        {"Europe/Berlin", {2025, 1, 0}, NAN},
        {"Europe/Berlin", {0, 1, 1}, NAN},
        {"Europe/Berlin", {2025, -1, 1}, NAN},
        {"America/Los_Angeles", {9223372036854775807, 1, 1}, NAN},
    };
    for (const auto& c : cases) {
        const Date start = c.day.startDate(zone(c.zone));
        const Date expected = std::isnan(c.unixStart) ? Date::distantPast() : Date::fromUnixSeconds(c.unixStart);
        EXPECT_EQ(start, expected) << c.zone << " " << c.day.formatted();
    }
}

TEST(CloudSyncLogicalDayTest, DayKeysAreProviderAndZeroFilledDate) {
    CloudSyncDailyValue value;
    value.summary.provider = UsageProviderKind::anthropic;
    value.logicalDay = {2025, 3, 5};
    EXPECT_EQ(value.dayKey(), "anthropic-2025-03-05");
    value.summary.provider = UsageProviderKind::openRouter;
    value.logicalDay = {987, 11, 30};
    EXPECT_EQ(value.dayKey(), "openRouter-0987-11-30");
    value.logicalDay = {12025, 1, 2};
    EXPECT_EQ(value.dayKey(), "openRouter-12025-01-02");
}

TEST(CloudSyncLogicalDayTest, ReadsOnlyWellFormedDayKeys) {
    const std::pair<const char*, std::optional<CloudSyncLogicalDay>> cases[] = {
        {"anthropic-2025-03-05", CloudSyncLogicalDay{2025, 3, 5}},
        {"openAI-0001-01-01", CloudSyncLogicalDay{1, 1, 1}},
        {"copilot-9999-12-31", CloudSyncLogicalDay{9999, 12, 31}},
        {"zai-2024-02-29", CloudSyncLogicalDay{2024, 2, 29}},
        {"zai-2000-02-29", CloudSyncLogicalDay{2000, 2, 29}},
        {"zai-2025-02-29", std::nullopt},
        {"zai-1900-02-29", std::nullopt},
        {"zai-2025-04-31", std::nullopt},
        {"zai-2025-13-01", std::nullopt},
        {"zai-2025-00-01", std::nullopt},
        {"zai-0000-01-01", std::nullopt},
        {"2025-03-05", std::nullopt},             // ten characters
        {"-2025-03-05", std::nullopt},            // empty provider part
        {"x2025-03-05", std::nullopt},            // no hyphen before the date
        {"anthropicx-2025-03-05", std::nullopt},  // a provider text with a letter added
        {"Anthropic-2025-03-05", std::nullopt},   // another letter case
        {"anthropic_2025-03-05", std::nullopt},
        {"anthropic-2025-3-055", std::nullopt},  // month written with one digit
        {"anthropic-02025-3-05", std::nullopt},
        {"anthropic-+025-03-05", std::nullopt},  // a sign is not canonical
        {"anthropic--025-03-05", std::nullopt},
        {"anthropic-2025-03-5 ", std::nullopt},
        {"anthropic-2025-03--5", std::nullopt},
        {"anthropic-2025--03-5", std::nullopt},
        {"anthropic-2025-03-05-", std::nullopt},
        {"anthropic-20a5-03-05", std::nullopt},
        {"anthropic-2025/03/05", std::nullopt},
        {"anthropic-12025-03-05", std::nullopt},  // the last ten characters are read
        {"anthropic-2025-03-05\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(CloudSyncLogicalDay::fromDayKey(text), expected) << text;
    }
}

TEST(CloudSyncLogicalDayTest, EveryFourDigitDateReadsBackFromItsKey) {
    CloudSyncDailyValue value;
    value.summary.provider = UsageProviderKind::kimi;
    int64_t checked = 0;
    for (QDate date(1, 1, 1); date.year() <= 9999; date = date.addDays(1)) {
        value.logicalDay = {date.year(), date.month(), date.day()};
        const auto read = CloudSyncLogicalDay::fromDayKey(value.dayKey());
        ASSERT_EQ(read, value.logicalDay) << value.dayKey();
        ++checked;
    }
    EXPECT_EQ(checked, 3652059);
}

struct WindowCase {
    const char* zone;
    int year, month, day;  // today
    const char* note;
};

// Days relative to today, as a logical day.
CloudSyncLogicalDay daysBefore(const WindowCase& c, int64_t days) {
    const QDate date = QDate(c.year, c.month, c.day).addDays(-days);
    return CloudSyncLogicalDay{date.year(), date.month(), date.day()};
}

std::string keyOf(const CloudSyncLogicalDay& day) { return "grok-" + day.formatted(); }

TEST(CloudSyncWindowTest, TodayAndThe364DaysBeforeItWhateverTheClockDoes) {
    const WindowCase cases[] = {
        {"Europe/Berlin", 2025, 3, 30, "today has 23 hours"},
        {"Europe/Berlin", 2025, 10, 26, "today has 25 hours"},
        {"Europe/Berlin", 2025, 7, 1, "summer today, winter at the window start"},
        {"Europe/Berlin", 2026, 3, 29, "the window starts on a 23-hour day"},
        {"Europe/Berlin", 2026, 10, 25, "the window starts on a 25-hour day"},
        {"America/New_York", 2025, 3, 9, "today has 23 hours"},
        {"America/New_York", 2025, 11, 2, "today has 25 hours"},
        {"America/New_York", 2026, 3, 8, "the window starts on a 23-hour day"},
        {"America/New_York", 2024, 12, 30, "across a leap day"},
        {"America/Santiago", 2024, 9, 8, "today starts at 01:00"},
        {"America/Santiago", 2025, 9, 7, "the window starts on a day that starts at 01:00"},
        {"Asia/Tokyo", 2025, 1, 1, "no summer time, far east"},
    };
    for (const auto& c : cases) {
        const test::ScopedTimeZone tz(c.zone);
        const Calendar calendar = Calendar::current();
        ASSERT_EQ(calendar.timeZoneIdentifier(), c.zone);
        const Date todayStart = CloudSyncLogicalDay{c.year, c.month, c.day}.startDate(calendar);
        const Date expectedStart = daysBefore(c, 364).startDate(calendar);
        for (const double secondsIntoDay : {0.0, 1800.0, 43200.0, 82799.0}) {
            const Date now = todayStart.addingSeconds(secondsIntoDay);
            const std::string where = std::string(c.zone) + " " + c.note + " +" + std::to_string(secondsIntoDay);
            ASSERT_EQ(CloudSyncLogicalDay::fromDate(now, calendar), daysBefore(c, 0)) << where;
            EXPECT_EQ(CloudSyncPayload::syncWindowStart(now, calendar), expectedStart) << where;

            int inWindow = 0;
            for (int64_t back = -3; back <= 368; ++back) {
                const bool in = daysBefore(c, back).isInSyncWindow(now, calendar);
                EXPECT_EQ(in, back >= 0 && back <= 364) << where << " day -" << back;
                EXPECT_EQ(CloudSyncPayload::isExpiredDayKey(keyOf(daysBefore(c, back)), now, calendar), back > 364)
                    << where << " day -" << back;
                inWindow += in ? 1 : 0;
            }
            EXPECT_EQ(inWindow, 365) << where;
        }
    }
}

TEST(CloudSyncWindowTest, UnreadableKeysAndImpossibleDaysAreNeitherExpiredNorInside) {
    const Calendar calendar = zone("America/Los_Angeles");
    const Date now = at(calendar, 2025, 6, 15, 12);
    for (const char* key : {"", "grok", "grok-2024-02-30", "grok-1999-01-01x", "nobody-1999-01-01"}) {
        EXPECT_FALSE(CloudSyncPayload::isExpiredDayKey(key, now, calendar)) << key;
    }
    EXPECT_TRUE(CloudSyncPayload::isExpiredDayKey("grok-1999-01-01", now, calendar));
    EXPECT_FALSE((CloudSyncLogicalDay{2025, 2, 30}).isInSyncWindow(now, calendar));
    EXPECT_FALSE((CloudSyncLogicalDay{2025, 6, 31}).isInSyncWindow(now, calendar));
    EXPECT_TRUE((CloudSyncLogicalDay{2025, 6, 15}).isInSyncWindow(now, calendar));
    // A current time no calendar can place has no window at all.
    EXPECT_FALSE(CloudSyncPayload::syncWindowStart(Date{std::nan("")}, calendar));
    EXPECT_FALSE((CloudSyncLogicalDay{1, 1, 1}).isInSyncWindow(Date{std::nan("")}, calendar));
    EXPECT_FALSE(CloudSyncPayload::isExpiredDayKey("grok-1999-01-01", Date{std::nan("")}, calendar));
}

TEST(CloudSyncWindowTest, AWindowStartOnASkippedDayStartsAfterTheGap) {
    // Samoa skipped 30 December 2011 entirely; 364 days before 28 December 2012 is that day.
    const Calendar calendar = zone("Pacific/Apia");
    const Date now = at(calendar, 2012, 12, 28, 12);
    EXPECT_EQ(CloudSyncPayload::syncWindowStart(now, calendar), at(calendar, 2011, 12, 31));
    EXPECT_TRUE((CloudSyncLogicalDay{2012, 12, 28}).isInSyncWindow(now, calendar));
    EXPECT_TRUE((CloudSyncLogicalDay{2011, 12, 31}).isInSyncWindow(now, calendar));
    EXPECT_FALSE((CloudSyncLogicalDay{2011, 12, 29}).isInSyncWindow(now, calendar));
    EXPECT_TRUE(CloudSyncPayload::isExpiredDayKey("grok-2011-12-29", now, calendar));
    EXPECT_FALSE(CloudSyncPayload::isExpiredDayKey("grok-2011-12-31", now, calendar));
    CloudSyncDailyValue today;
    today.logicalDay = {2012, 12, 28};
    EXPECT_EQ(CloudSyncPayload::dailyValuesInWindow({today}, now, calendar).size(), 1u);
}

TEST(CloudSyncWindowTest, DailyValuesInWindowKeepsOnePreferredValuePerKey) {
    const Calendar calendar = zone("Europe/Berlin");
    const WindowCase today{"Europe/Berlin", 2025, 3, 30, ""};
    const Date now = at(calendar, 2025, 3, 30, 23, 59, 59);
    const auto valueOn = [&](int64_t back, int64_t tokens, double updatedAt, UsageProviderKind provider) {
        CloudSyncDailyValue value;
        value.summary.provider = provider;
        value.summary.inputTokens = tokens;
        value.logicalDay = daysBefore(today, back);
        value.updatedAt = Date{updatedAt};
        return value;
    };
    const auto a = UsageProviderKind::anthropic;
    auto officialOld = valueOn(3, 1, 1, a);
    officialOld.summary.costSource = UsageCostSource::official;
    const std::vector<CloudSyncDailyValue> values{
        valueOn(365, 1, 1, a),  // the day before the window start
        valueOn(-1, 1, 1, a),   // tomorrow
        valueOn(364, 7, 1, a),  // the window start
        valueOn(0, 1, 5, a),
        valueOn(0, 2, 5, a),                          // one key, equal dates: the later in the list
        valueOn(0, 3, 4, UsageProviderKind::openAI),  // another provider, same day
        officialOld,
        valueOn(3, 9, 9, a),  // authoritative first stays
        valueOn(1, 5, 9, a),
        valueOn(1, 6, 8, a),  // the later date, first in the list
    };
    const auto kept = CloudSyncPayload::dailyValuesInWindow(values, now, calendar);
    std::map<std::string, int64_t> tokens;
    for (const auto& [key, value] : kept) {
        EXPECT_EQ(key, value.dayKey());
        tokens[key] = value.summary.inputTokens;
    }
    EXPECT_EQ(tokens, (std::map<std::string, int64_t>{{"anthropic-2024-03-31", 7},
                                                      {"anthropic-2025-03-27", 1},
                                                      {"anthropic-2025-03-29", 5},
                                                      {"anthropic-2025-03-30", 2},
                                                      {"openAI-2025-03-30", 3}}));
    EXPECT_TRUE(CloudSyncPayload::dailyValuesInWindow({}, now, calendar).empty());
    EXPECT_TRUE(CloudSyncPayload::dailyValuesInWindow({values[0], values[1]}, now, calendar).empty());
}

// The phone's days as the history stores them: the windowed values, each at the start of its
// logical day, whatever day its summary carried.
TEST(CloudSyncWindowTest, LocalDailySummariesAreTheWindowedValuesAtTheStartOfTheirLogicalDay) {
    const Calendar calendar = zone("Europe/Berlin");
    const Date now = at(calendar, 2026, 12, 12, 9);
    const auto phoneValue = [&](CloudSyncLogicalDay day, int64_t inputTokens, Date summaryDay) {
        CloudSyncDailyValue value;
        value.summary.provider = UsageProviderKind::anthropic;
        value.summary.day = summaryDay;
        value.summary.inputTokens = inputTokens;
        value.logicalDay = day;
        return value;
    };
    // A summary day that disagrees with the logical day: the logical day wins.
    const Date elsewhere = at(calendar, 2026, 6, 1);
    const std::map<std::string, CloudSyncDailyValue> values = {
        {"a", phoneValue({2026, 12, 12}, 1, elsewhere)},  // today
        {"b", phoneValue({2025, 12, 13}, 2, elsewhere)},  // 364 days back, the first of the window
        {"c", phoneValue({2025, 12, 12}, 3, elsewhere)},  // one day too old
        {"d", phoneValue({2026, 12, 13}, 4, elsewhere)},  // tomorrow
        {"e", phoneValue({2026, 2, 30}, 5, elsewhere)},   // no such day
    };
    const auto stored = CloudSyncPayload::localDailySummaries(values, now, calendar);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].day, at(calendar, 2025, 12, 13));
    EXPECT_EQ(stored[0].inputTokens, 2);
    EXPECT_EQ(stored[1].day, at(calendar, 2026, 12, 12));
    EXPECT_EQ(stored[1].inputTokens, 1);

    const std::map<std::string, CloudSyncDailyValue> outside = {
        {"old", phoneValue({2024, 1, 1}, 1, at(calendar, 2024, 1, 1))},
        {"future", phoneValue({2027, 1, 1}, 1, at(calendar, 2027, 1, 1))},
    };
    for (const auto& none : {std::map<std::string, CloudSyncDailyValue>{}, outside}) {
        EXPECT_TRUE(CloudSyncPayload::localDailySummaries(none, now, calendar).empty());
    }
}

}  // namespace
}  // namespace tallio
