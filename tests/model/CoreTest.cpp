#include "model/Calendar.h"
#include "model/Coding.h"
#include "model/Sha256.h"
#include "model/UUID.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tallio {
namespace {

TEST(UUIDTest, ReadsEitherCaseAndWritesUpperCase) {
    const auto id = UUID::fromString("b889187f-509a-48de-9aac-0b35d0ee3868");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "B889187F-509A-48DE-9AAC-0B35D0EE3868");
    EXPECT_EQ(id->lowercaseString(), "b889187f-509a-48de-9aac-0b35d0ee3868");
    for (const char* bad : {"", "B889187F509A48DE9AAC0B35D0EE3868", "B889187F-509A-48DE-9AAC-0B35D0EE386",
                            "B889187F-509A-48DE-9AAC-0B35D0EE386G", "B889187F+509A-48DE-9AAC-0B35D0EE3868"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
    const UUID random = UUID::random();
    EXPECT_EQ(random.uuidString()[14], '4');
    EXPECT_NE(random, UUID::random());
}

struct IntCase {
    const char* json;
    std::optional<int64_t> value;  // none: decoding fails
};

// The published test vectors: empty, one block, two blocks, and a long text; the same on
// every thread (each keeps its own hashing state).
TEST(Sha256Test, MatchesThePublishedDigests) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [text, digest] : cases) EXPECT_EQ(sha256Hex(text), digest) << text.size() << " bytes";
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] {
            for (int round = 0; round < 100; ++round) results[i] = sha256Hex("abc");
        });
    }
    for (auto& thread : threads) thread.join();
    for (const std::string& result : results) EXPECT_EQ(result, cases[1].second);
}

TEST(CodingTest, IntegersTakeOnlyIntegralNumbersInRange) {
    const IntCase cases[] = {
        {"3", 3},
        {"-3", -3},
        {"3.0", 3},
        {"3.5", std::nullopt},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"9.3e18", std::nullopt},
        {"1e400", std::nullopt},
        {"\"12\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.value) {
            EXPECT_EQ(decodeJson<int64_t>(c.json), *c.value) << c.json;
        } else {
            EXPECT_THROW(decodeJson<int64_t>(c.json), DecodingError) << c.json;
        }
    }
}

struct Sample {
    std::string name;
    std::optional<int64_t> count;
    std::vector<double> values;

    static Sample decode(const JsonDecoder& d) {
        return Sample{d.decode<std::string>("name"), d.decodeIfPresent<int64_t>("count"),
                      d.decode<std::vector<double>>("values")};
    }
    Json encode() const {
        return JsonObjectWriter().set("name", name).setIfPresent("count", count).set("values", values).take();
    }
    friend bool operator==(const Sample&, const Sample&) = default;
};

TEST(CodingTest, RecordsFollowTheStrictRules) {
    EXPECT_EQ(decodeJson<Sample>(R"({"name":"a","count":null,"values":[],"extra":1})"), (Sample{"a", {}, {}}));
    EXPECT_EQ(encodeJson(Sample{"a", {}, {}}), R"({"name":"a","values":[]})");
    EXPECT_EQ(encodeJson(Sample{"a", 2, {1.5}}), R"({"name":"a","count":2,"values":[1.5]})");

    struct Failure {
        const char* json;
        DecodingError::Kind kind;
        const char* path;
    };
    const Failure failures[] = {
        {R"({"values":[]})", DecodingError::Kind::keyNotFound, "name"},
        {R"({"name":null,"values":[]})", DecodingError::Kind::valueNotFound, "name"},
        {R"({"name":"a","count":"1","values":[]})", DecodingError::Kind::typeMismatch, "count"},
        {R"({"name":"a","values":[1,"x"]})", DecodingError::Kind::typeMismatch, "values.Index 1"},
        {R"([1])", DecodingError::Kind::typeMismatch, ""},
        {R"({"name":)", DecodingError::Kind::dataCorrupted, ""},
    };
    for (const auto& f : failures) {
        try {
            decodeJson<Sample>(f.json);
            ADD_FAILURE() << f.json;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), f.kind) << f.json;
            EXPECT_EQ(codingPathText(e.codingPath()), f.path) << f.json;
        }
    }
}

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

// Nesting beyond the fixed depth is refused while the text is read, so no tree deep enough to
// exhaust the stack of a recursive copy or walk is ever built.
TEST(CodingTest, DeepNestingIsRefusedAsUndecodable) {
    const struct {
        const char* name;
        std::string text;
        bool parses;
    } cases[] = {
        {"100,000 arrays", nestedArrays(100000), false},
        {"100,000 objects", nestedObjects(100000), false},
        {"100,000 arrays never closed", std::string(100000, '['), false},
        {"deepest allowed arrays", nestedArrays(kMaximumJsonDepth), true},
        {"deepest allowed objects", nestedObjects(kMaximumJsonDepth), true},
        {"one level too deep", nestedArrays(kMaximumJsonDepth + 1), false},
        {"deep inside a record", R"({"name":"a","values":[],"extra":)" + nestedArrays(100000) + "}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.parses) {
            const Json document = parseJson(c.text);
            EXPECT_EQ(Json(document).dump(), c.text);  // a copy and a walk of the deepest tree
            continue;
        }
        try {
            parseJson(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
            EXPECT_TRUE(e.codingPath().empty());
        }
        EXPECT_THROW(decodeJson<Sample>(c.text), DecodingError);
    }
}

// A key repeated in one object keeps its first place and takes its last value, in small
// objects and in large ones alike.
TEST(CodingTest, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
    EXPECT_EQ(parseJson(R"({"a":1,"b":2,"a":3})").dump(), R"({"a":3,"b":2})");
    std::string large = "{";
    std::string expected = "{";
    for (int i = 0; i < 40; ++i) {
        const std::string key = "\"k" + std::to_string(i) + "\":";
        large += key + std::to_string(i) + ",";
        expected += key + (i % 10 == 3 ? "\"late\"" : std::to_string(i)) + (i < 39 ? "," : "}");
    }
    for (int i = 3; i < 40; i += 10) large += "\"k" + std::to_string(i) + "\":\"early\",";
    for (int i = 3; i < 40; i += 10) large += "\"k" + std::to_string(i) + "\":\"late\",";
    large.back() = '}';
    EXPECT_EQ(parseJson(large).dump(), expected);
    EXPECT_EQ(parseJson(large).at("k13"), Json("late"));
    EXPECT_EQ(parseJson(R"({"":{"":[]},"":{}})").dump(), R"({"":{}})");
}

TEST(CodingTest, EncodingRefusesNonFiniteDoubles) {
    EXPECT_THROW(encodeJson(Sample{"a", {}, {std::nan("")}}), EncodingError);
    EXPECT_THROW(encodeJson(Sample{"a", {}, {INFINITY}}), EncodingError);
    EXPECT_EQ(encodeJson(Date{60.5}), "60.5");
}

TEST(CalendarTest, DaysFollowTheZoneAcrossDaylightSaving) {
    const auto berlin = Calendar::withTimeZone("Europe/Berlin");
    const auto newYork = Calendar::withTimeZone("America/New_York");
    ASSERT_TRUE(berlin && newYork);
    EXPECT_FALSE(Calendar::withTimeZone("Nowhere/Special"));

    // 2026-03-29 is the spring change in Berlin: the day has 23 hours.
    const Date start = *berlin->date(2026, 3, 29);
    const Date next = *berlin->dateByAddingDays(1, start);
    EXPECT_DOUBLE_EQ(next.timeIntervalSince(start), 23 * 3600.0);
    EXPECT_EQ(berlin->startOfDay(start.addingSeconds(20 * 3600)), start);
    EXPECT_EQ(berlin->components(next), (DateComponents{2026, 3, 30, 0, 0, 0}));

    // The same instant lies on different days in the two zones.
    const Date instant = *Calendar::utc().date(2026, 11, 1, 3, 30);
    EXPECT_EQ(berlin->components(instant).day, 1);
    EXPECT_EQ(newYork->components(instant).day, 31);

    EXPECT_FALSE(berlin->date(2026, 13, 1));
    EXPECT_FALSE(berlin->date(2026, 4, 31));
    EXPECT_FALSE(berlin->date(2026, 2, 29));
    EXPECT_TRUE(berlin->date(2028, 2, 29));
}

TEST(CalendarTest, SkippedWallTimesResolveToTheEndOfTheGap) {
    const auto newYork = Calendar::withTimeZone("America/New_York");
    ASSERT_TRUE(newYork);
    // 2026-03-08 02:00 local jumps to 03:00: 02:30 does not exist that day.
    const auto skipped = newYork->date(2026, 3, 8, 2, 30);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, *Calendar::utc().date(2026, 3, 8, 7, 0));
    EXPECT_EQ(newYork->components(*skipped), (DateComponents{2026, 3, 8, 3, 0, 0}));

    const auto moved = newYork->dateByAddingDays(-364, *newYork->date(2027, 3, 7, 2, 30));
    ASSERT_TRUE(moved);
    EXPECT_EQ(newYork->components(*moved).day, 8);
    EXPECT_EQ(newYork->components(*moved).hour, 3);
}

// Day starts recorded in one zone, read in another: every date of March and early April
// 2026 (both the American and the European daylight-saving changes) keeps its date.
TEST(CalendarTest, NearestDayKeepsTheDateOfADayStartFromAnotherZone) {
    struct Case {
        const char* recordedIn;
        const char* readIn;
    } const cases[] = {
        {"Europe/Berlin", "America/New_York"}, {"America/Los_Angeles", "Europe/Berlin"},
        {"America/New_York", "Europe/Berlin"}, {"Asia/Tokyo", "Europe/Berlin"},
        {"Europe/Berlin", "Europe/Berlin"},
    };
    for (const Case& c : cases) {
        const auto recorded = Calendar::withTimeZone(c.recordedIn);
        const auto read = Calendar::withTimeZone(c.readIn);
        ASSERT_TRUE(recorded && read);
        for (int day = 0; day < 40; ++day) {
            const Date start = *recorded->dateByAddingDays(day, *recorded->date(2026, 3, 1));
            const DateComponents expected = recorded->components(start);
            ASSERT_EQ(expected.hour, 0);
            EXPECT_EQ(read->nearestDay(start), expected) << c.recordedIn << " read in " << c.readIn << " day " << day;
        }
    }
}

TEST(CalendarTest, NearestDayPicksTheCloserStart) {
    const auto newYork = Calendar::withTimeZone("America/New_York");
    const auto apia = Calendar::withTimeZone("Pacific/Apia");
    ASSERT_TRUE(newYork && apia);
    struct Case {
        const Calendar& calendar;
        Date instant;
        DateComponents expected;
    } const cases[] = {
        {*newYork, *newYork->date(2026, 3, 5, 11, 59), {2026, 3, 5, 0, 0, 0}},
        {*newYork, *newYork->date(2026, 3, 5, 12, 0), {2026, 3, 5, 0, 0, 0}},  // equally near: the earlier
        {*newYork, *newYork->date(2026, 3, 5, 12, 1), {2026, 3, 6, 0, 0, 0}},
        {*newYork, *newYork->date(2026, 12, 31, 23, 30), {2027, 1, 1, 0, 0, 0}},
        // The 23-hour day of the spring change: 12:15 wall time is 11:15 hours in, 11:45 before
        // the next day; 12:45 is 11:45 in, 11:15 before.
        {*newYork, *newYork->date(2026, 3, 8, 12, 15), {2026, 3, 8, 0, 0, 0}},
        {*newYork, *newYork->date(2026, 3, 8, 12, 45), {2026, 3, 9, 0, 0, 0}},
        // Samoa skipped 30 December 2011: the day after the 29th is the 31st.
        {*apia, *apia->date(2011, 12, 29, 20, 0), {2011, 12, 31, 0, 0, 0}},
        {*newYork, Date{std::nan("")}, {}},
        {*newYork, Date{1e300}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.calendar.nearestDay(c.instant), c.expected)
            << c.calendar.timeZoneIdentifier() << " " << c.instant.secondsSinceReferenceDate;
    }
}

TEST(CalendarTest, CurrentFollowsTheProcessZone) {
    {
        test::ScopedTimeZone zone("Asia/Tokyo");
        EXPECT_EQ(Calendar::current().components(Date{0}).hour, 9);
    }
    {
        test::ScopedTimeZone zone("America/Los_Angeles");
        EXPECT_EQ(Calendar::current().components(Date{0}).hour, 16);
    }
}

}  // namespace
}  // namespace tallio
