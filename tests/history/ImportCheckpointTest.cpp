/*
 * Exercises the per-file import checkpoints and the store that keeps them all as one JSON data
 * value under a single settings key. Files are keyed by a 64-hex-digit key computed from their
 * standardized path. The store decodes the whole map when it is built, and any undecodable entry
 * leaves it empty. save() writes only a changed map, and it also carries a history identity as an
 * extra member. The file also checks the decimal text used for dates, the on-disk snapshot of a
 * log file, and the rule that decides when a checkpoint no longer fits its file.
 */
#include "history/UsageLogImportCheckpoint.h"
#include "platform/UserDefaults.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <regex>
#include <string>

namespace tallio {
namespace {

// The one settings key holding every checkpoint, plus the history identity member, as a single
// JSON object.
constexpr const char* kKey = "usageLogImport.checkpoints";

// Sets every member except precedingBytesHash. The identity follows the "device|number" shape that
// fileSnapshot produces.
UsageLogImportCheckpoint fullCheckpoint() {
    return UsageLogImportCheckpoint{.fileIdentity = "2049|1733990400.25",
                                    .fileSize = 900,
                                    .modificationDate = Date{7.5},
                                    .byteOffset = 800,
                                    .sessionID = "session-1",
                                    .currentModel = "gpt-5",
                                    .previousTotalInput = 1000,
                                    .previousTotalCachedInput = 200,
                                    .previousTotalOutput = 50};
}

TEST(ImportCheckpointTest, FileKeyIsTheHashOfTheStandardizedPath) {
    EXPECT_EQ(UsageLogImportCheckpointStore::fileKey("/tmp/logs/a.jsonl"),
              "622b075de3083d5846c58f6c0ea49456f9f06c2e97acf84a639825ee2ea3d542");
    // Each spelling standardizes to the same path: a "." component, "x/.." cancelling, a doubled
    // slash, and a trailing slash.
    for (const char* same :
         {"/tmp/./logs/x/../a.jsonl", "/tmp//logs/a.jsonl", "/tmp/logs/./a.jsonl", "/tmp/logs/a.jsonl/"}) {
        EXPECT_EQ(UsageLogImportCheckpointStore::fileKey(same),
                  UsageLogImportCheckpointStore::fileKey("/tmp/logs/a.jsonl"))
            << same;
    }
    // Keys are always 64 lowercase hex digits, whatever the path.
    EXPECT_TRUE(
        std::regex_match(UsageLogImportCheckpointStore::fileKey("/any/where.json"), std::regex("[0-9a-f]{64}")));
    // Standardizing keeps letter case, so paths that differ only in case get different keys.
    EXPECT_NE(UsageLogImportCheckpointStore::fileKey("/tmp/logs/A.jsonl"),
              UsageLogImportCheckpointStore::fileKey("/tmp/logs/a.jsonl"));
}

// Entries are keyed by fileKey, so "/logs/./a.jsonl" lands on the same entry as "/logs/a.jsonl".
// Three sets therefore leave two entries.
TEST(ImportCheckpointTest, StoreRoundTripsThroughTheSettingsFile) {
    test::TempDir dir;
    const auto file = dir / "settings.ini";
    UsageLogImportCheckpoint minimal{.fileIdentity = "1|0.0", .fileSize = 10, .byteOffset = 10};
    minimal.fileSize = UINT64_MAX;  // unsigned 64-bit values survive the round trip
    {
        SettingsFileUserDefaults defaults(file);
        UsageLogImportCheckpointStore store(defaults, kKey);
        EXPECT_TRUE(store.values().empty());
        store.setCheckpoint(fullCheckpoint(), "/logs/a.jsonl");
        store.setCheckpoint(minimal, "/logs/b.json");
        store.setCheckpoint(minimal, "/logs/./a.jsonl");  // replaces the first
        EXPECT_EQ(store.values().size(), 2u);
        store.save();
    }
    // A second defaults object over the same settings file reads what the first saved. A path
    // never set gives nullopt.
    SettingsFileUserDefaults defaults(file);
    UsageLogImportCheckpointStore store(defaults, kKey);
    EXPECT_EQ(store.checkpoint("/logs/a.jsonl"), minimal);
    EXPECT_EQ(store.checkpoint("/logs/b.json"), minimal);
    EXPECT_EQ(store.checkpoint("/logs/c.json"), std::nullopt);
}

TEST(ImportCheckpointTest, CodedForm) {
    // The comparison parses both sides, so member order and spacing do not matter, only names and
    // values.
    const nlohmann::json encoded = nlohmann::json::parse(fullCheckpoint().encodedText());  // member order is free
    EXPECT_EQ(encoded,
              nlohmann::json::parse(R"({"fileIdentity":"2049|1733990400.25","fileSize":900,"modificationDate":7.5,
        "byteOffset":800,"sessionID":"session-1","currentModel":"gpt-5","previousTotalInput":1000,
        "previousTotalCachedInput":200,"previousTotalOutput":50})"));
    // Only the required members and the set optionals are written. Here byteOffset is written even
    // at 0, while unset members such as modificationDate are left out. UINT64_MAX appears as its
    // exact integer, not a rounded double.
    UsageLogImportCheckpoint quoted{.fileIdentity = "1|0.0", .fileSize = UINT64_MAX, .sessionID = "a\"b\\c\n"};
    EXPECT_EQ(quoted.encodedText(),
              R"({"fileIdentity":"1|0.0","fileSize":18446744073709551615,"byteOffset":0,"sessionID":"a\"b\\c\n"})");
    // Only fileIdentity, fileSize and byteOffset are required. Every other member decodes to its
    // default.
    const Json minimal = Json::parse(R"({"fileIdentity":"x","fileSize":1,"byteOffset":2})");
    const auto decoded = UsageLogImportCheckpoint::decode(JsonDecoder(minimal));
    EXPECT_EQ(decoded, (UsageLogImportCheckpoint{.fileIdentity = "x", .fileSize = 1, .byteOffset = 2}));
}

// What is stored under the key decides whether the store starts with a map or empty.
TEST(ImportCheckpointTest, UnreadableStoredValuesGiveAnEmptyMap) {
    const std::string good = R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":1}})";
    // Each case writes one raw value under the key; expected is the resulting map size.
    struct Case {
        const char* name;
        std::function<void(UserDefaults&)> store;
        size_t expected;
    };
    // Refusal is all-or-nothing: in the missing byteOffset case, the valid k1 is dropped too
    // because k2 fails. A value stored as a string rather than data also reads as empty.
    const Case cases[] = {
        {"good data", [&](UserDefaults& d) { d.setData(kKey, good); }, 1},
        {"absent", [](UserDefaults&) {}, 0},
        {"text, not data", [&](UserDefaults& d) { d.setString(kKey, good); }, 0},
        {"malformed JSON", [](UserDefaults& d) { d.setData(kKey, "{\"k1\":"); }, 0},
        {"one entry lacks byteOffset",
         [](UserDefaults& d) {
             d.setData(kKey, R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":1},
                                 "k2":{"fileIdentity":"x","fileSize":1}})");
         },
         0},
        {"negative offset",
         [](UserDefaults& d) { d.setData(kKey, R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":-1}})"); }, 0},
        {"fractional offset",
         [](UserDefaults& d) { d.setData(kKey, R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":1.5}})"); }, 0},
        {"identity of another type",
         [](UserDefaults& d) { d.setData(kKey, R"({"k1":{"fileIdentity":3,"fileSize":1,"byteOffset":1}})"); }, 0},
        {"not an object", [](UserDefaults& d) { d.setData(kKey, "[]"); }, 0},
        // Nested far too deep to copy or walk: refused as undecodable, never a crash.
        {"100,000 nested arrays",
         [](UserDefaults& d) {
             // The deep nesting sits in an unknown member of an otherwise valid checkpoint, so it
             // is the nesting alone that gets the value refused.
             d.setData(kKey, R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":1,"extra":)" +
                                 std::string(100000, '[') + std::string(100000, ']') + "}}");
         },
         0},
        {"100,000 nested objects",
         [](UserDefaults& d) {
             // Here the nesting replaces the checkpoint itself: 100,000 `{"a":` openings, a 0,
             // then 100,000 closing braces.
             std::string nested;
             for (int i = 0; i < 100000; ++i) nested += R"({"a":)";
             d.setData(kKey, R"({"k1":)" + nested + "0" + std::string(100000, '}') + "}");
         },
         0},
    };
    // A fresh in-memory defaults per case, so no case sees another's value.
    for (const auto& c : cases) {
        InMemoryUserDefaults defaults;
        c.store(defaults);
        UsageLogImportCheckpointStore store(defaults, kKey);
        EXPECT_EQ(store.values().size(), c.expected) << c.name;
    }
}

// The store reads its own plain form on a fast path; every other form reads as the general
// decoding reads it (unknown members ignored, null as absent, a repeated key's last value, an
// integral number written with a fraction), and what that refuses leaves the map empty.
TEST(ImportCheckpointTest, EveryStoredFormReadsAsTheGeneralDecodingReadsIt) {
    const UsageLogImportCheckpoint minimal{.fileIdentity = "x", .fileSize = 1, .byteOffset = 2};
    // Pushes each member to an edge: the largest size, a negative fractional date, the smallest
    // signed count, and escapes plus two-, three- and four-byte UTF-8 in a text. The output of
    // encodedText must read back exactly through the fast path.
    UsageLogImportCheckpoint codex = fullCheckpoint();
    codex.fileSize = UINT64_MAX;
    codex.modificationDate = Date{-1.0e9 / 3};
    codex.previousTotalOutput = INT64_MIN;
    codex.sessionID = "a\"b\\c\n\u00e9\u65e5\U0001F600";
    codex.precedingBytesHash = std::string(64, 'f');
    // A count written as 5.0 must decode to this integral 5.
    UsageLogImportCheckpoint grown = minimal;
    grown.previousTotalInput = 5;
    UsageLogImportCheckpoint dated = minimal;
    dated.modificationDate = Date{1700000000.0};
    // The rules differ by member. A count may carry ".0", but byteOffset 2.0 is refused.
    // 9223372036854775808 is one past INT64_MAX, so it is refused rather than wrapped. Null stands
    // for absent only on optional members; a null identity or size is refused.
    const struct {
        const char* name;
        std::string stored;
        std::map<std::string, UsageLogImportCheckpoint> expected;
    } cases[] = {
        {"as the store writes it",
         "{\"k1\":" + codex.encodedText() + ",\"k2\":" + minimal.encodedText() + "}",
         {{"k1", codex}, {"k2", minimal}}},
        {"an empty map", "{}", {}},
        {"spaces between the tokens",
         R"( { "k1" : { "fileIdentity" : "x" , "fileSize" : 1 , "byteOffset" : 2 } } )",
         {{"k1", minimal}}},
        {"an unknown member",
         R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":2,"later":[{"a":null}]}})",
         {{"k1", minimal}}},
        {"null where a member may be absent",
         R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":2,"sessionID":null,"modificationDate":null,)"
         R"("previousTotalInput":null,"precedingBytesHash":null}})",
         {{"k1", minimal}}},
        {"a count written with a fraction",
         R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":2,"previousTotalInput":5.0}})",
         {{"k1", grown}}},
        {"a date written as an integer",
         R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":2,"modificationDate":1700000000}})",
         {{"k1", dated}}},
        {"a repeated member",
         R"({"k1":{"fileIdentity":"y","fileSize":1,"byteOffset":2,"fileIdentity":"x"}})",
         {{"k1", minimal}}},
        {"a repeated key",
         R"({"k1":{"fileIdentity":"y","fileSize":9,"byteOffset":9},"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":2}})",
         {{"k1", minimal}}},
        {"a count past the signed range",
         R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":2,"previousTotalInput":9223372036854775808}})",
         {}},
        {"an offset written with a fraction", R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":2.0}})", {}},
        {"a null identity", R"({"k1":{"fileIdentity":null,"fileSize":1,"byteOffset":2}})", {}},
        {"a null size", R"({"k1":{"fileIdentity":"x","fileSize":null,"byteOffset":2}})", {}},
        {"a date that is text",
         R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":2,"modificationDate":"7"}})",
         {}},
        {"a checkpoint that is no object", R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":2},"k2":[]})", {}},
        {"text after the map", R"({"k1":{"fileIdentity":"x","fileSize":1,"byteOffset":2}} x)", {}},
        {"invalid UTF-8 in a key", "{\"k\xff\":{\"fileIdentity\":\"x\",\"fileSize\":1,\"byteOffset\":2}}", {}},
    };
    // The whole decoded map is compared, so a stray or missing key fails the case.
    for (const auto& c : cases) {
        InMemoryUserDefaults defaults;
        defaults.setData(kKey, c.stored);
        EXPECT_EQ(UsageLogImportCheckpointStore(defaults, kKey).values(), c.expected) << c.name;
    }
}

// An empty store still writes "{}" rather than leaving the key absent, so a later reader finds an
// empty map.
TEST(ImportCheckpointTest, SavingAnEmptyMapWritesAnEmptyObjectAndAFailedEncodingRemovesTheKey) {
    InMemoryUserDefaults defaults;
    UsageLogImportCheckpointStore store(defaults, kKey);
    store.save();
    EXPECT_EQ(defaults.data(kKey), "{}");

    auto unencodable = fullCheckpoint();
    // JSON has no NaN, so encoding fails. save then removes the key entirely, while the in-memory
    // map keeps the entry.
    unencodable.modificationDate = Date{std::nan("")};
    store.setCheckpoint(unencodable, "/logs/a.jsonl");
    store.save();
    EXPECT_FALSE(defaults.contains(kKey));
    EXPECT_EQ(store.values().size(), 1u);
}

// A run that changed nothing does not write the settings again.
TEST(ImportCheckpointTest, SaveWritesOnlyAChangedMap) {
    InMemoryUserDefaults defaults;
    // The spacing differs from what encodedText produces, so an unchanged byte-for-byte value
    // after save proves nothing was rewritten.
    const std::string stored = R"({ "k1" : { "fileIdentity" : "x", "fileSize" : 1, "byteOffset" : 1 } })";
    defaults.setData(kKey, stored);
    UsageLogImportCheckpointStore store(defaults, kKey);
    store.save();
    EXPECT_EQ(defaults.data(kKey), stored);

    const auto same = store.values().at("k1");
    auto grown = same;
    grown.byteOffset = 2;
    // A real change (offset 1 to 2) must be written.
    store.setCheckpoint(grown, "/logs/a.jsonl");
    store.save();
    const auto written = defaults.data(kKey);
    EXPECT_NE(written, stored);
    // Setting an identical checkpoint again is no change. The "marker" written behind the store's
    // back shows that save skips the write.
    store.setCheckpoint(grown, "/logs/a.jsonl");
    defaults.setData(kKey, "marker");
    store.save();
    EXPECT_EQ(defaults.data(kKey), "marker");
}

// The identity of the history file the positions were read into is saved in the same value as
// they are. A map from before identities reads as positions without one. The member holding it
// is a checkpoint in form, so that a program that knows no identity reads the whole map as
// before, every member a checkpoint, and writes the member back as it found it.
TEST(ImportCheckpointTest, TheHistoryIdentityIsSavedInTheValueOfThePositions) {
    InMemoryUserDefaults defaults;
    const UsageLogImportCheckpoint minimal{.fileIdentity = "x", .fileSize = 1, .byteOffset = 2};
    defaults.setData(kKey, "{\"k1\":" + minimal.encodedText() + "}");
    {
        UsageLogImportCheckpointStore store(defaults, kKey);
        EXPECT_EQ(store.historyIdentity(), std::nullopt);
        EXPECT_EQ(store.values().size(), 1u);
        store.setHistoryIdentity("history-a");
        EXPECT_TRUE(store.save());
    }
    // Each top-level member, the identity member included, must decode as a checkpoint on its own.
    // This works because encodedText writes fileSize and byteOffset even at zero, as the quoted
    // case in CodedForm shows.
    const Json document = parseJson(*defaults.data(kKey));
    std::map<std::string, UsageLogImportCheckpoint> members;
    for (auto member = document.begin(); member != document.end(); ++member) {
        EXPECT_NO_THROW(members.emplace(member.key(), UsageLogImportCheckpoint::decode(JsonDecoder(member.value()))))
            << member.key();
    }
    EXPECT_EQ(members, (std::map<std::string, UsageLogImportCheckpoint>{{"historyFile", {.fileIdentity = "history-a"}},
                                                                        {"k1", minimal}}));

    // Reopening splits the "historyFile" member out as the identity, so values() holds only real
    // file entries.
    UsageLogImportCheckpointStore store(defaults, kKey);
    EXPECT_EQ(store.historyIdentity(), "history-a");
    EXPECT_EQ(store.values(), (std::map<std::string, UsageLogImportCheckpoint>{{"k1", minimal}}));
    store.setHistoryIdentity("history-a");  // no change: nothing to write
    defaults.setData(kKey, "marker");
    EXPECT_TRUE(store.save());
    EXPECT_EQ(defaults.data(kKey), "marker");
    store.removeAll();  // the positions go, the identity stays
    store.setHistoryIdentity("history-b");
    EXPECT_TRUE(store.save());
    // removeAll clears the entries but not the identity, so the saved object holds only
    // "historyFile".
    const UsageLogImportCheckpointStore emptied(defaults, kKey);
    EXPECT_EQ(emptied.historyIdentity(), "history-b");
    EXPECT_TRUE(emptied.values().empty());
}

// Integral values still get ".0", 1e16 is written out in full with no exponent, and fractions use
// the fewest digits that read back to the same double.
TEST(ImportCheckpointTest, ShortestDecimalText) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {1733990400.0, "1733990400.0"},
        {0.1, "0.1"},
        {1733990400.123456, "1733990400.123456"},
        {1e16, "10000000000000000.0"},
        {-2.5, "-2.5"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(shortestDecimalText(value), text) << value;
}

// The snapshot's size counts bytes ("hello\n" is 6). The identity is the stat device number, a
// bar, then a decimal number. The date matches st_mtim to within 10 microseconds.
TEST(ImportCheckpointTest, SnapshotOfARealFile) {
    test::TempDir dir;
    const auto file = dir / "a.jsonl";
    test::writeFile(file, "hello\n");
    const FileSnapshot snapshot = fileSnapshot(file);
    struct stat attributes {};
    ASSERT_EQ(::stat(file.c_str(), &attributes), 0);
    EXPECT_EQ(snapshot.size, 6u);
    EXPECT_TRUE(snapshot.isRegularFile);
    EXPECT_TRUE(
        std::regex_match(snapshot.identity, std::regex(std::to_string(attributes.st_dev) + "\\|[0-9]+\\.[0-9]+")))
        << snapshot.identity;
    ASSERT_TRUE(snapshot.modificationDate.has_value());
    EXPECT_NEAR(snapshot.modificationDate->unixSeconds(), attributes.st_mtim.tv_sec + attributes.st_mtim.tv_nsec / 1e9,
                1e-5);
    // A directory snapshots without error but is not a regular file. A missing path throws
    // instead.
    EXPECT_FALSE(fileSnapshot(dir.path()).isRegularFile);
    EXPECT_THROW(fileSnapshot(dir / "missing.jsonl"), std::system_error);
}

// Staleness is judged against byteOffset, not the stored fileSize: 9999 never matters. A different
// identity is always stale. A size below the offset (49 < 50) is stale. At exactly the offset, any
// change in the date, including one appearing or vanishing, is stale. Past the offset (51), a new
// date is expected from appending and is not stale.
TEST(ImportCheckpointTest, StaleTest) {
    const Date date{100.0};
    const Date other{100.001};
    struct Case {
        const char* name;
        FileSnapshot snapshot;
        std::optional<Date> checkpointDate;
        bool stale;
    };
    // The checkpoint: identity "1|5.0", byteOffset 50.
    const Case cases[] = {
        {"unchanged", {"1|5.0", 50, date}, date, false},
        {"unchanged, no dates", {"1|5.0", 50, std::nullopt}, std::nullopt, false},
        {"replaced", {"1|6.0", 50, date}, date, true},
        {"other volume", {"2|5.0", 80, date}, date, true},
        {"shrank", {"1|5.0", 49, date}, date, true},
        {"rewritten in place", {"1|5.0", 50, other}, date, true},
        {"date appeared", {"1|5.0", 50, date}, std::nullopt, true},
        {"date vanished", {"1|5.0", 50, std::nullopt}, date, true},
        {"grew, new date", {"1|5.0", 51, other}, date, false},
    };
    for (const auto& c : cases) {
        const UsageLogImportCheckpoint checkpoint{
            .fileIdentity = "1|5.0", .fileSize = 9999, .modificationDate = c.checkpointDate, .byteOffset = 50};
        EXPECT_EQ(checkpointIsStale(checkpoint, c.snapshot), c.stale) << c.name;
    }
}

}  // namespace
}  // namespace tallio
