/*
 * Checks SessionLogParser end to end: how single lines are sorted into ignored, malformed or event
 * results, the prefilter that passes over lines without building a document, the reading of Claude
 * assistant records and Codex token-count records, and parseDocument on whole files. String
 * builders assemble each record from spliced pieces, so one case differs from another only in the
 * member under test. The fixture keeps one parser and one CodexParserState for a whole test, so
 * Codex lines read through it see the session, model and running total that earlier lines left.
 * The CodexParserState tests carry that state through checkpoint fields and check that a split
 * read gives the same events as a whole one.
 */
#include "history/LinePrefilter.h"
#include "history/SessionLogParsers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallio {
namespace {

using Kind = IncrementalLineResult::Kind;

// Default source file name; it enters the identity text of records that have no uuid and no
// session, so changing it changes the expected identifiers below.
constexpr const char* claudeFile = "proj/a.jsonl";
// Whole seconds of the timestamp that claudeLine writes; the cases add its .891 fraction when they
// compare occurredAt.
constexpr double baseUnixSeconds = 1741064767;  // 2025-03-04T05:06:07Z

// A Claude Code assistant record; the pieces that the cases vary are spliced in.
std::string claudeLine(const std::string& usage, const std::string& top = R"("uuid":"uuid-1","sessionId":"s-1",)",
                       const std::string& message = R"("model":"claude-sonnet-4-5",)") {
    // top is spliced right after the timestamp and message right before usage, so an empty top
    // drops both uuid and sessionId, and an empty message drops the model.
    return R"({"type":"assistant","timestamp":"2025-03-04T05:06:07.891Z",)" + top + R"("message":{)" + message +
           R"("usage":)" + usage + "}}";
}

// gtest builds a new fixture for each TEST_F, so state_ starts empty in every test but is shared
// by all lines read inside one.
class SessionLogParserTest : public ::testing::Test {
protected:
    IncrementalLineResult line(const std::string& text, const char* fileName = claudeFile) {
        return parser_.parseIncrementalLine(text, state_, fileName);
    }
    // EXPECT_EQ rather than ASSERT_EQ lets the test go on after a wrong kind; the empty event
    // returned then makes the caller's own comparisons fail instead of dereferencing an empty
    // optional.
    ImportedUsageEvent event(const std::string& text, const char* fileName = claudeFile) {
        const IncrementalLineResult result = line(text, fileName);
        EXPECT_EQ(result.kind, Kind::event) << text;
        return result.event.value_or(ImportedUsageEvent{});
    }

    SessionLogParser parser_;
    CodexParserState state_;
};

TEST_F(SessionLogParserTest, LineClasses) {
    const std::string record = claudeLine(R"({"output_tokens":5})");
    // An empty line is ignored while a line of only blanks or a lone CR is malformed; arrays and
    // empty objects are valid JSON without a record and so are ignored, but a bare scalar is
    // malformed.
    const struct {
        // 1e400 overflows a double yet the line stays ignored, while a syntax error such as 1.2.3
        // or 01 makes the line malformed even when an out-of-range number follows it.
        std::string line;
        // The last four cases show that a trailing CR, surrounding spaces and tabs, and a leading
        // UTF-8 byte order mark are passed over before the record is read.
        Kind kind;
    } cases[] = {
        {"", Kind::ignored},
        {"\r", Kind::malformed},
        {"   ", Kind::malformed},
        {"{", Kind::malformed},
        {"42", Kind::malformed},
        {R"("text")", Kind::malformed},
        {"null", Kind::malformed},
        {"[]", Kind::ignored},
        {"[1,2]", Kind::ignored},
        {"{}", Kind::ignored},
        {R"({"a":1} {"b":2})", Kind::malformed},
        {"{\"a\":\"\xff\"}", Kind::ignored},  // not UTF-8 inside a text: read with U+FFFD
        {"{\"a\":1}\xff", Kind::malformed},   // not UTF-8 outside any text
        {R"({"a":1e400})", Kind::ignored},    // out of range, but JSON
        {R"({"a":-})", Kind::malformed},
        {R"({"a":1.2.3,"b":1e400})", Kind::malformed},
        {R"({"a":01,"b":1e400})", Kind::malformed},
        {R"({"type":"assistant","message":{"usage":{"output_tokens":5}}})", Kind::ignored},  // no timestamp
        {R"({"type":"user","message":{"content":"hi"}})", Kind::ignored},
        {record, Kind::event},
        {record + "\r", Kind::event},
        {" \t" + record + " ", Kind::event},
        {"\xEF\xBB\xBF" + record, Kind::event},  // a UTF-8 byte order mark
    };
    for (const auto& c : cases) EXPECT_EQ(line(c.line).kind, c.kind) << c.line;
}

// A writer may cut a message text inside a character; the record's usage still counts, with
// the same event every time it is read.
TEST_F(SessionLogParserTest, InvalidUtf8InATextKeepsTheRecordsUsage) {
    // Each broken text below takes the place of café: a cut lead byte, a lone Latin-1 byte, an
    // encoded surrogate, a value past the Unicode range, an overlong form, a cut three-byte
    // sequence and two bytes that never occur in UTF-8.
    const std::string valid = claudeLine(R"({"output_tokens":5})", R"("uuid":"uuid-1","sessionId":"s-1",)",
                                         R"("model":"claude-sonnet-4-5","content":[{"text":"café"}],)");
    const ImportedUsageEvent expected = event(valid);
    for (const std::string broken :
         {"caf\xc3", "caf\xe9", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xe2\x82", "\xff\xfe"}) {
        const std::string text = claudeLine(R"({"output_tokens":5})", R"("uuid":"uuid-1","sessionId":"s-1",)",
                                            R"("model":"claude-sonnet-4-5","content":[{"text":")" + broken + R"("}],)");
        // The text is not part of the event and the uuid fixes its identity, so every broken
        // version must equal the clean one field for field.
        EXPECT_EQ(event(text), expected) << broken;
    }
    // Without a uuid the identity is made of the record's values: stable from read to read.
    const std::string noUuid =
        claudeLine(R"({"output_tokens":5})", std::string(R"("sessionId":"s-)") + "\xff" + R"(",)");
    EXPECT_EQ(event(noUuid).id, event(noUuid).id);
    // The broken byte in sessionId is read as U+FFFD, whose three UTF-8 bytes follow "s-".
    EXPECT_EQ(event(noUuid).sessionID, "s-\xef\xbf\xbd");
}

// Lines without anything the parsers read are passed over without a document, but only
// when parsing them would find them ignored with the Codex state untouched: words hidden in
// escapes, inside texts or in nested tool results are never missed.
TEST_F(SessionLogParserTest, PrefilterPassesOverOnlyLinesTheParsersIgnore) {
    // 600 nested arrays inside one member; in the table this depth keeps the line for the parser.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // In these cases a line is passed over only as one complete UTF-8 object with no key the
    // parsers read outside its texts; a non-plain escape, a raw control byte, a 20-digit number, a
    // byte order mark, UTF-16 or trailing text all keep the line.
    const struct {
        const char* name;
        std::string line;
        // true means lineIsUnusedObject answers yes, so the line would be skipped without a
        // document.
        bool passedOver;
    } cases[] = {
        {"user message", R"({"type":"user","message":{"role":"user","content":"fix the tests\nplease"}})", true},
        {"every kind of value", "  {\"a\":[1,-2.5e3,0,true,false,null,{},[]],\"b\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}\r",
         true},
        {"the word inside a text", R"({"type":"user","message":{"content":"the usage was high"}})", true},
        {"the key only in a tool result text",
         R"({"type":"user","message":{"content":[{"type":"tool_result","content":"{\"usage\":{\"output_tokens\":5}}"}]}})",
         true},
        {"an empty object", "{}", true},
        {"assistant record", claudeLine(R"({"output_tokens":5})"), false},
        {"usage spelled with an escape",
         R"({"type":"assistant","timestamp":"2025-03-04T05:06:07Z","message":{"usa\u0067e":{"output_tokens":5}}})",
         false},
        {"an escaped quote before the key", R"({"a":"\"","message":{"usage":{"output_tokens":5}}})", false},
        {"session_meta spelled with an escape", R"({"type":"session\u005fmeta","payload":{"id":"s-9"}})", false},
        {"the key in a nested tool result object", R"({"type":"user","toolUseResult":{"usage":{"input_tokens":1}}})",
         false},
        {"session header", R"({"type":"session_meta","payload":{"id":"s-9"}})", false},
        {"turn context", R"({"type":"turn_context","payload":{"model":"gpt-5"}})", false},
        {"token count",
         R"({"type":"event_msg","timestamp":"2025-03-04T05:06:07Z","payload":{"type":"token_count","info":{}}})",
         false},
        {"text after the object", R"({"a":"x"} {"b":1})", false},
        {"unfinished", R"({"a":"x")", false},
        {"an array", "[1,2]", false},
        {"a number", "42", false},
        {"not UTF-8 in a text", "{\"a\":\"\xff\"}", true},
        {"a character cut in a key and before a quote", "{\"us\xc3\":\"\xe2\x80\",\"b\":\"caf\xc3\xa9\"}", true},
        {"not UTF-8 outside a text", "{\"a\":1\xff}", false},
        {"a control byte in a text", std::string("{\"a\":\"x\x01y\"}"), false},
        {"a long number", R"({"a":12345678901234567890})", false},
        {"a bad escape", R"({"a":"\x"})", false},
        {"deep nesting", "{\"a\":" + deep + "}", false},
        {"UTF-16", std::string("{\0\"\0a\0\"\0:\0001\0}\0", 14), false},
        {"a byte order mark", "\xEF\xBB\xBF{}", false},
    };
    // Escapes at every place of the scan's 16-byte blocks, the escaped byte in the next one.
    for (size_t offset = 0; offset < 40; ++offset) {
        // Padding moves the escapes through every position of a 16-byte block and across into the
        // next one; offsets run to 39, past two block lengths.
        const std::string pad(offset, 'x');
        // Each quote after a backslash is escaped, so the text runs on to the closing quote and
        // "b" is a plain key; nothing is read, so the line is passed over.
        EXPECT_TRUE(SessionLogParser::lineIsUnusedObject(R"({"a":")" + pad + R"(\"\\\"",)" + R"("b":1})")) << offset;
        // Here the double backslash is one escaped backslash and the next quote closes the text,
        // so "message" is a real key; without usage under it the line is still passed over, but
        // the next case with usage must not be.
        EXPECT_TRUE(SessionLogParser::lineIsUnusedObject(R"({"a":")" + pad + R"(\\")" + R"(,"message":{"x":{}}})"))
            << offset;
        EXPECT_FALSE(SessionLogParser::lineIsUnusedObject(R"({"a":")" + pad + R"(\\")" + R"(,"message":{"usage":{}}})"))
            << offset;
        EXPECT_FALSE(SessionLogParser::lineIsUnusedObject(R"({"a":")" + pad + R"(\u0075sage"})")) << offset;
        // A raw control byte inside a text is invalid JSON, so the prefilter must leave the line
        // to the parser.
        EXPECT_FALSE(SessionLogParser::lineIsUnusedObject(R"({"a":")" + pad + "\x01\"}")) << offset;
    }
    // A non-empty state, so a passed-over line that the parser would in fact read shows up as a
    // changed state.
    CodexParserState before;
    before.sessionID = "s-1";
    before.currentModel = "gpt-5";
    before.previousTotal = TokenCounts{10, 2, 3};
    for (const auto& c : cases) {
        EXPECT_EQ(SessionLogParser::lineIsUnusedObject(c.line), c.passedOver) << c.name;
        // Whatever is passed over, whole or cut anywhere, parses as ignored without a change.
        for (size_t length = 0;; length = std::min(c.line.size(), length + 1 + length / 64)) {
            const std::string piece = c.line.substr(0, length);
            // Only pieces the prefilter passes over are parsed here; each must come out ignored
            // and leave the state as it was.
            if (SessionLogParser::lineIsUnusedObject(piece)) {
                CodexParserState state = before;
                SessionLogParser fresh;
                EXPECT_EQ(fresh.parseIncrementalLine(piece, state, claudeFile).kind, Kind::ignored)
                    << c.name << ": " << piece;
                EXPECT_EQ(state, before) << c.name;
            }
            if (length == c.line.size()) break;
        }
    }
}

// Every byte value after a backslash, and between two members, at every place of a block:
// only a plain escape and JSON's four white-space bytes keep a line that the parser ignores.
TEST_F(SessionLogParserTest, PrefilterKnowsEveryEscapeAndWhiteSpaceByte) {
    // All 256 byte values, each tried at ten pad lengths from 0 to 63, so the byte falls at many
    // places of a block.
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        // The eight one-character escapes; u is left out because a backslash, u and a quote is not
        // a valid escape.
        const bool escape = std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        for (size_t offset = 0; offset < 70; offset += 7) {
            const std::string pad(offset, 'x');
            EXPECT_EQ(SessionLogParser::lineIsUnusedObject("{\"a\":\"" + pad + "\\" + c + "\"}"), escape)
                << value << " after a backslash at " << offset;
            // Between two members only JSON white space is allowed, so any other byte there makes
            // the object invalid and the line must go to the parser.
            EXPECT_EQ(SessionLogParser::lineIsUnusedObject("{\"" + pad + "\":1," + c + "\"b\":2}"), blank)
                << value << " between members at " << offset;
        }
    }
}

// The scan built for the processor's vector instructions answers as the portable one does,
// for real lines and for every one-byte change and every cut of them, at every place of a
// 64-byte block.
TEST(LinePrefilterTest, EveryInstructionSetScansAsThePortableOne) {
    using prefilter::InstructionSet;
    // A raw string, so its backslash pairs become JSON escapes inside the texts below; its
    // non-ASCII letters add multi-byte UTF-8 sequences to the scan.
    const std::string text = R"(fn main() {\n    println!(\"{}\", \"cafÃ©\");\n\t// \\ done\n}\r\n)";
    const std::vector<std::string> lines = {
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" + text + text +
            R"("}]},"toolUseResult":{"stdout":")" + text + R"(","interrupted":false,"n":[1,-2.5e3,null,true]}})",
        claudeLine(R"({"input_tokens":4,"output_tokens":310})"),
        R"({"timestamp":"2025-10-14T09:12:35.101Z","type":"event_msg","payload":{"type":"agent_message","a":{}}})",
    };
    std::vector<std::string> variants;
    for (const std::string& line : lines) {
        // Shifts of 0, 13, 26, 39 and 52 bytes in the pad member move every byte of a line through
        // different places of a 64-byte block.
        for (size_t shift = 0; shift < 64; shift += 13) {
            // substr(1) drops the line's own opening brace, so the pad becomes its first member.
            const std::string shifted = "{\"pad\":\"" + std::string(shift, 'x') + "\"," + line.substr(1);
            // For each position the variants hold the prefix cut there and ten one-byte
            // substitutions; the break keeps the substitutions from indexing one past the end.
            for (size_t at = 0; at <= shifted.size(); ++at) {
                variants.push_back(shifted.substr(0, at));
                if (at == shifted.size()) break;
                for (const char c : {'"', '\\', '{', '}', ':', ',', 'u', ' ', '\x01', '\xff'}) {
                    std::string changed = shifted;
                    changed[at] = c;
                    variants.push_back(std::move(changed));
                }
            }
        }
    }
    size_t passedOver = 0;
    for (const std::string& variant : variants) {
        const bool portable = prefilter::scanUnusedObject(variant, InstructionSet::portable);
        passedOver += portable ? 1 : 0;
        // Steps through each InstructionSet from portable up to the widest this processor runs by
        // raising the underlying integer, so the enumerators are taken as consecutive; ASSERT_EQ
        // ends the test at the first disagreement.
        for (auto set = InstructionSet::portable; set <= prefilter::widestInstructionSet();
             set = static_cast<InstructionSet>(static_cast<int>(set) + 1)) {
            ASSERT_EQ(prefilter::scanUnusedObject(variant, set), portable)
                << "set " << static_cast<int>(set) << ": " << variant;
        }
    }
    // Both answers come up often enough for the comparison to mean something.
    EXPECT_GT(passedOver, variants.size() / 20);
    EXPECT_LT(passedOver, variants.size() / 2);
}

TEST_F(SessionLogParserTest, OtherEncodingsAndPaddedLinesGiveTheSameEvent) {
    const std::string record = claudeLine(R"({"output_tokens":5})");
    const ImportedUsageEvent expected = event(record);

    std::string utf16;
    std::string utf32be;
    for (const char c : record) {
        // A zero byte after each ASCII byte gives its UTF-16LE form; the UTF-32BE form puts three
        // zeros before it.
        utf16 += std::string{c, '\0'};  // UTF-16LE of an ASCII text
        utf32be += std::string{'\0', '\0', '\0', c};
    }
    // No byte order mark here, so the encoding must be recognized from the bytes themselves.
    EXPECT_EQ(event(utf16), expected);
    // A byte order mark names the encoding and is not part of the text.
    EXPECT_EQ(event("\xFF\xFE" + utf16), expected);
    EXPECT_EQ(event(std::string("\0\0\xFE\xFF", 4) + utf32be), expected);
    ImportedUsageEvent inDocument = expected;
    inDocument.sourceFileName = "x.json";
    // parseDocument writes its own file name argument into sourceFileName, so only that field
    // differs from the line result.
    EXPECT_EQ(parser_.parseDocument("\xFF\xFE" + utf16, "x.json"), std::vector{inDocument});

    // The buffer goes on for linePadding bytes past the record, while the view given to
    // parseIncrementalLinePadded covers the record alone; the result must equal that of the plain
    // call.
    std::string buffer = record + std::string(SessionLogParser::linePadding, 'x');
    const IncrementalLineResult padded =
        parser_.parseIncrementalLinePadded(std::string_view(buffer.data(), record.size()), state_, claudeFile);
    EXPECT_EQ(padded, IncrementalLineResult::makeEvent(expected));
}

TEST_F(SessionLogParserTest, ShortLinesAfterAVeryLongOne) {
    // The parser gives back the buffers of a very long line before it reads the next one.
    const std::string longLine = R"({"type":"user","message":{"content":")" + std::string(3 << 20, 'x') + R"("}})";
    const std::string record = claudeLine(R"({"output_tokens":5})");
    // Each long line is ignored and the record after it still gives its event, twice over, so
    // nothing kept from the long line disturbs the next read.
    EXPECT_EQ(line(longLine).kind, Kind::ignored);
    EXPECT_EQ(line(record).kind, Kind::event);
    EXPECT_EQ(line(longLine).kind, Kind::ignored);
    EXPECT_EQ(line(record).event->outputTokens, 5);
}

TEST_F(SessionLogParserTest, NumbersBeyondTheParserStillLeaveTheRecordReadable) {
    // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value, and -1e400 is
    // beyond a double; both counts read as zero while output_tokens is kept and the out-of-range
    // values under x change nothing.
    const ImportedUsageEvent usage = event(claudeLine(
        R"({"input_tokens":18446744073709551616,"cache_read_input_tokens":-1e400,"output_tokens":7,"x":[1e999,"1e999"]})"));
    EXPECT_EQ(usage.uncachedInputTokens, 0);
    EXPECT_EQ(usage.cacheReadTokens, 0);
    EXPECT_EQ(usage.outputTokens, 7);
}

// --- Claude ---------------------------------------------------------------------------

TEST_F(SessionLogParserTest, ClaudeRecordCases) {
    const std::string usage =
        R"({"input_tokens":10,"cache_read_input_tokens":20,"cache_creation_input_tokens":30,"output_tokens":40})";
    using Counts = std::array<int64_t, 4>;  // uncached input, cache read, cache write, output
    // Counts follow ImportedUsageEvent's uncached input, cache read, cache write and output fields
    // in that order.
    const struct {
        const char* what;
        // A negative count is taken as zero and the record kept only if another count is positive;
        // a decimal string is read as its number and a fraction is dropped, so "12" and 12.7 both
        // give 12.
        std::string line;
        // A record is ignored when type is not exactly the lowercase string assistant, when
        // message is missing or not an object, when usage is missing, when the timestamp is empty
        // or not ISO 8601, or when no count is above zero.
        std::optional<Counts> counts;  // none: ignored
    } cases[] = {
        {"full record", claudeLine(usage), Counts{10, 20, 30, 40}},
        {"other type", R"({"type":"user","timestamp":"2025-03-04T05:06:07Z","message":{"usage":{"output_tokens":1}}})",
         std::nullopt},
        {"capital A",
         R"({"type":"Assistant","timestamp":"2025-03-04T05:06:07Z","message":{"usage":{"output_tokens":1}}})",
         std::nullopt},
        {"type not a string",
         R"({"type":1,"timestamp":"2025-03-04T05:06:07Z","message":{"usage":{"output_tokens":1}}})", std::nullopt},
        {"no message", R"({"type":"assistant","timestamp":"2025-03-04T05:06:07Z"})", std::nullopt},
        {"message not an object", R"({"type":"assistant","timestamp":"2025-03-04T05:06:07Z","message":"x"})",
         std::nullopt},
        {"no usage", R"({"type":"assistant","timestamp":"2025-03-04T05:06:07Z","message":{"model":"m"}})",
         std::nullopt},
        {"empty timestamp", R"({"type":"assistant","timestamp":"","message":{"usage":{"output_tokens":1}}})",
         std::nullopt},
        {"timestamp not ISO", R"({"type":"assistant","timestamp":"yesterday","message":{"usage":{"output_tokens":1}}})",
         std::nullopt},
        {"all counts zero", claudeLine(R"({"input_tokens":0,"output_tokens":0})"), std::nullopt},
        {"no counts", claudeLine("{}"), std::nullopt},
        {"only negative counts", claudeLine(R"({"input_tokens":-4})"), std::nullopt},
        {"only cache read", claudeLine(R"({"cache_read_input_tokens":5})"), Counts{0, 5, 0, 0}},
        {"negative count", claudeLine(R"({"input_tokens":-10,"output_tokens":3})"), Counts{0, 0, 0, 3}},
        {"decimal text and fraction", claudeLine(R"({"input_tokens":"12","output_tokens":12.7})"),
         Counts{12, 0, 0, 12}},
    };
    for (const auto& c : cases) {
        const IncrementalLineResult result = line(c.line);
        // ASSERT_EQ stops the test before *result.event is read for a case that gave no event.
        ASSERT_EQ(result.kind, c.counts ? Kind::event : Kind::ignored) << c.what;
        if (!c.counts) continue;
        const ImportedUsageEvent& e = *result.event;
        EXPECT_EQ((Counts{e.uncachedInputTokens, e.cacheReadTokens, e.cacheWriteTokens, e.outputTokens}), *c.counts)
            << c.what;
        EXPECT_EQ(e.provider, UsageProviderKind::anthropic);
        EXPECT_EQ(e.requestCount, 1);
        EXPECT_EQ(e.sourceFileName, claudeFile);
        // The .891 milliseconds of the timestamp are kept in occurredAt.
        EXPECT_NEAR(e.occurredAt.unixSeconds(), baseUnixSeconds + 0.891, 1e-6);
    }
}

TEST_F(SessionLogParserTest, ClaudeEventFieldsAndCost) {
    const ImportedUsageEvent e = event(claudeLine(
        R"({"input_tokens":1000,"cache_read_input_tokens":2000,"cache_creation_input_tokens":3000,"output_tokens":4000})",
        R"("uuid":"uuid-1","session_id":"s-2",)", R"("model":" Claude-Opus-4-1 ",)"));
    EXPECT_EQ(e.id, "74ccbf091e0d809266ff3f97e61806f2df5377c233043e99e043315e4743d175");  // "anthropic|uuid-1"
    EXPECT_EQ(e.model, "Claude-Opus-4-1");                                                // trimmed, capitals kept
    EXPECT_EQ(e.sessionID, "s-2");    // session_id when sessionId is missing
    ASSERT_TRUE(e.estimatedCostUSD);  // priced as opus-4: 15 / 1.5 / 18.75 / 75 per million
    // 1000 × 15 / 1e6 = 0.015 input, 2000 × 1.5 / 1e6 = 0.003 cache read, 3000 × 18.75 / 1e6 =
    // 0.05625 cache write and 4000 × 75 / 1e6 = 0.3 output, 0.37425 in all.
    EXPECT_NEAR(*e.estimatedCostUSD, 0.015 + 0.003 + 0.05625 + 0.3, 1e-12);

    const std::string usage = R"({"output_tokens":3})";
    // A model with no price, and no model at all, both leave estimatedCostUSD empty; an empty top
    // leaves sessionID empty as well.
    EXPECT_FALSE(event(claudeLine(usage, "", R"("model":"claude-3-haiku",)")).estimatedCostUSD);
    EXPECT_FALSE(event(claudeLine(usage, "", "")).estimatedCostUSD);
    EXPECT_FALSE(event(claudeLine(usage, "", "")).sessionID);
}

TEST_F(SessionLogParserTest, ClaudeIdentity) {
    // With a uuid the identifier depends on nothing else.
    EXPECT_EQ(event(claudeLine(R"({"output_tokens":3})")).id, event(claudeLine(R"({"output_tokens":9})")).id);

    // Without uuid and session the composite text holds the source file name:
    // "anthropic|anthropic|proj/a.jsonl|1741064767.891|claude-sonnet-4-5|0|0|0|3".
    const std::string anonymous = claudeLine(R"({"input_tokens":-10,"output_tokens":3})", "");
    // The input of -10 counts as 0 in the identity text just as in the event, and the expected
    // value is the identifier of the text given above.
    EXPECT_EQ(event(anonymous).id, "c553d13e05c77395c10743f08b0be9e8aba12b4d202b1fadeb4e0391486ddf4b");
    // The file name is part of that text, so the same anonymous record read from another file gets
    // another identifier.
    EXPECT_NE(event(anonymous, "proj/b.jsonl").id, event(anonymous).id);
    // With no model the identity text holds unknown in its place.
    EXPECT_EQ(event(claudeLine(R"({"output_tokens":3})", "", "")).id,
              usageEventIdentifier("anthropic|anthropic|proj/a.jsonl|1741064767.891|unknown|0|0|0|3"));
}

TEST_F(SessionLogParserTest, ClaudeResponseCopiesShareOneIdentifier) {
    // Claude Code writes one record per content block of a response, repeating (and growing)
    // the usage; message id and request id name the response.
    const auto block = [](const char* uuid, int output) {
        // Each block has its own uuid but shares requestId and the message id; its output count
        // grows as the response goes on.
        return claudeLine(R"({"input_tokens":4,"output_tokens":)" + std::to_string(output) + "}",
                          std::string(R"("uuid":")") + uuid + R"(","requestId":"req_01XYZ",)",
                          R"("id":"msg_01ABC","model":"claude-sonnet-4-5",)");
    };
    std::set<std::string> ids;
    for (const auto& [uuid, output] : {std::pair{"u-1", 2}, std::pair{"u-2", 27}, std::pair{"u-3", 310}}) {
        ids.insert(event(block(uuid, output)).id);
    }
    // The last block read again from another file must also give the same identifier, as the file
    // name takes no part in it.
    ids.insert(event(block("u-3", 310), "copy/a.jsonl").id);
    // All four reads give one single identifier.
    EXPECT_EQ(ids, std::set<std::string>{"107da061ea1081008a2ce0f272f95b5175da4075ce5c23a453f013f537da3b2a"});

    // Without a request id the uuid names the record again.
    EXPECT_EQ(event(claudeLine(R"({"output_tokens":3})", R"("uuid":"uuid-1",)", R"("id":"msg_01ABC",)")).id,
              usageEventIdentifier("anthropic|uuid-1"));
}

// --- Codex ----------------------------------------------------------------------------

std::string usageObject(int64_t input, int64_t cached, int64_t output) {
    // Codex usage object; input_tokens includes the cached part, which the parser subtracts to get
    // uncached input.
    return R"({"input_tokens":)" + std::to_string(input) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
           R"(,"output_tokens":)" + std::to_string(output) + "}";
}
std::string total(int64_t input, int64_t cached, int64_t output) {
    return R"("total_token_usage":)" + usageObject(input, cached, output);
}
std::string last(int64_t input, int64_t cached, int64_t output) {
    return R"("last_token_usage":)" + usageObject(input, cached, output);
}
// A token-count record; `info` holds the members of payload → info.
std::string tokenCount(const std::string& info, const std::string& timestamp = "2025-03-04T05:06:07.891Z",
                       const std::string& recordType = R"("type":"event_msg",)") {
    // recordType is spliced as a whole member with its comma, so passing an empty string leaves
    // the record without a type.
    return "{" + recordType + R"("timestamp":")" + timestamp + R"(","payload":{"type":"token_count","info":{)" + info +
           "}}}";
}
std::string both(const std::string& a, const std::string& b) { return a + "," + b; }
std::string sessionMeta(const std::string& id) {
    return R"({"type":"session_meta","timestamp":"2025-03-04T05:00:00Z","payload":{"id":")" + id + R"("}})";
}
std::string turnContext(const std::string& model) {
    return R"({"type":"turn_context","timestamp":"2025-03-04T05:00:01Z","payload":{"model":")" + model + R"("}})";
}

using CodexCounts = std::array<int64_t, 3>;  // uncached input, cache read, output

// An empty event means the line must come out ignored.
struct CodexStep {
    std::string line;
    std::optional<CodexCounts> event;
};

TEST_F(SessionLogParserTest, CodexRunningTotals) {
    // For a total that grew, the event is the difference from the previous total with uncached =
    // input − cached: 100/20/10 then 150/20/30 gives (150−20)−(100−20) = 50 uncached, 0 cache read
    // and 20 output. With no earlier total a given last usage is taken, so 1300 − 1024 = 276
    // uncached; otherwise the whole total.
    const struct {
        // A token_count payload is read whatever the record's own type member holds, but the
        // payload type must match exactly and info must be an object; cache_read_input_tokens is
        // accepted for the cached count and a decimal string for a count.
        const char* what;
        // A total that falls back, as input 100 → 50 or output 1 → 0, is read as a reset: last(7,
        // 0, 3) is taken as it stands, while last(0, 9, 0) is not usable, so the whole total gives
        // 50 − 30 = 20 uncached. Cached growth above input growth, 200 against 200, leaves
        // uncached at 0.
        std::vector<CodexStep> steps;
        // The previousTotal left after the last step: a repeated total gives no event; a total
        // where only cached input grew gives none yet becomes the new total; a line without a
        // readable time changes nothing; a lone last usage gives its own event, 7 − 2 = 5
        // uncached, but keeps the total; a header with a new session id clears it, the same id
        // does not.
        std::optional<TokenCounts> finalTotal;
    } scenarios[] = {
        {"growth of the total",
         {{tokenCount(total(100, 20, 10)), CodexCounts{80, 20, 10}},
          {tokenCount(total(150, 20, 30)), CodexCounts{50, 0, 20}}},
         TokenCounts{150, 20, 30}},
        {"first record takes the last usage",
         {{tokenCount(both(total(5200, 4096, 310), last(1300, 1024, 85))), CodexCounts{276, 1024, 85}}},
         TokenCounts{5200, 4096, 310}},
        {"repeated total",
         {{tokenCount(total(100, 20, 10)), CodexCounts{80, 20, 10}},
          {tokenCount(both(total(100, 20, 10), last(5, 0, 5))), std::nullopt}},
         TokenCounts{100, 20, 10}},
        {"reset takes the last usage",
         {{tokenCount(total(100, 20, 10)), CodexCounts{80, 20, 10}},
          {tokenCount(both(total(50, 0, 5), last(7, 0, 3))), CodexCounts{7, 0, 3}}},
         TokenCounts{50, 0, 5}},
        {"reset without a usable last usage takes the total",
         {{tokenCount(total(100, 20, 10)), CodexCounts{80, 20, 10}},
          {tokenCount(both(total(50, 30, 5), last(0, 9, 0))), CodexCounts{20, 30, 5}}},
         TokenCounts{50, 30, 5}},
        {"last usage without a total",
         {{tokenCount(total(100, 20, 10)), CodexCounts{80, 20, 10}}, {tokenCount(last(7, 2, 3)), CodexCounts{5, 2, 3}}},
         TokenCounts{100, 20, 10}},
        {"cached above input",
         {{tokenCount(total(100, 0, 10)), CodexCounts{100, 0, 10}},
          {tokenCount(total(300, 300, 10)), CodexCounts{0, 200, 0}}},
         TokenCounts{300, 300, 10}},
        {"a record without a readable time changes nothing",
         {{tokenCount(total(100, 20, 10)), CodexCounts{80, 20, 10}},
          {tokenCount(total(150, 20, 30), "soon"), std::nullopt},
          {tokenCount(total(150, 20, 30), "2025-03-04 05:06:07"), std::nullopt},
          {tokenCount(total(200, 20, 40)), CodexCounts{100, 0, 30}}},
         TokenCounts{200, 20, 40}},
        {"only cached input grew",
         {{tokenCount(total(100, 20, 10)), CodexCounts{80, 20, 10}}, {tokenCount(total(100, 50, 10)), std::nullopt}},
         TokenCounts{100, 50, 10}},
        {"a new session clears the total",
         {{sessionMeta("s-1"), std::nullopt},
          {tokenCount(total(100, 20, 10)), CodexCounts{80, 20, 10}},
          {sessionMeta("s-1"), std::nullopt},
          {tokenCount(total(100, 20, 10)), std::nullopt},
          {sessionMeta("s-2"), std::nullopt},
          {tokenCount(total(100, 20, 10)), CodexCounts{80, 20, 10}}},
         TokenCounts{100, 20, 10}},
        {"token counts under any record type",
         {{tokenCount(total(10, 0, 1), "2025-03-04T05:06:07Z", ""), CodexCounts{10, 0, 1}},
          {tokenCount(total(20, 0, 2), "2025-03-04T05:06:07Z", R"("type":"response_item",)"), CodexCounts{10, 0, 1}},
          {tokenCount(total(30, 0, 3), "2025-03-04T05:06:07Z", R"("type":7,)"), CodexCounts{10, 0, 1}},
          {R"({"timestamp":"2025-03-04T05:06:07Z","payload":{"type":"Token_Count","info":{)" + total(40, 0, 4) + "}}}",
           std::nullopt},
          {R"({"timestamp":"2025-03-04T05:06:07Z","payload":{"type":"token_count","info":"x"}})", std::nullopt},
          {tokenCount(R"("total_token_usage":{"input_tokens":"45","cache_read_input_tokens":2,"output_tokens":-1})"),
           CodexCounts{43, 2, 0}}},  // output fell to 0: a reset, read as the whole total
         TokenCounts{45, 2, 0}},
    };
    // Each scenario starts from an empty state so totals never pass from one scenario to the next.
    for (const auto& scenario : scenarios) {
        CodexParserState state;
        for (const CodexStep& step : scenario.steps) {
            const IncrementalLineResult result = parser_.parseIncrementalLine(step.line, state, "rollout.jsonl");
            ASSERT_EQ(result.kind, step.event ? Kind::event : Kind::ignored) << scenario.what << ": " << step.line;
            if (!step.event) continue;
            const ImportedUsageEvent& e = *result.event;
            EXPECT_EQ((CodexCounts{e.uncachedInputTokens, e.cacheReadTokens, e.outputTokens}), *step.event)
                << scenario.what << ": " << step.line;
            // Codex events in these scenarios carry no cache writes and are credited to openAI.
            EXPECT_EQ(e.cacheWriteTokens, 0);
            EXPECT_EQ(e.provider, UsageProviderKind::openAI);
        }
        EXPECT_EQ(state.previousTotal, scenario.finalTotal) << scenario.what;
    }
}

TEST_F(SessionLogParserTest, CodexModelSessionAndIdentity) {
    CodexParserState state;
    const auto parse = [&](const std::string& text, const char* fileName = "rollout.jsonl") {
        return parser_.parseIncrementalLine(text, state, fileName);
    };
    // No session: the file name stands in inside the identity text; no model: "unknown".
    const IncrementalLineResult first =
        parse(tokenCount(both(total(5200, 4096, 310), last(1300, 1024, 85)), "2025-03-04T05:06:07Z"));
    // The first record has no earlier total, so its last usage gives the event.
    ASSERT_EQ(first.kind, Kind::event);
    EXPECT_EQ(first.event->id, "0063d53266b26d208fcf5fe8621f1b2b422e205a7662a743cd92e83d3c025ec1");
    EXPECT_FALSE(first.event->sessionID);
    EXPECT_FALSE(first.event->model);
    EXPECT_FALSE(first.event->estimatedCostUSD);

    // A session header is ignored but names the session of the following records.
    EXPECT_EQ(parse(R"({"type":"session_meta","payload":{"session_id":"  ","sessionId":"sess-1","id":"other"}})").kind,
              Kind::ignored);
    // The blank session_id is skipped and sessionId is taken before id; the header also clears the
    // running total that the first record left.
    EXPECT_EQ(state.sessionID, "sess-1");
    EXPECT_FALSE(state.previousTotal);
    EXPECT_EQ(parse(turnContext("gpt-5-codex")).kind, Kind::ignored);
    EXPECT_EQ(state.currentModel, "gpt-5-codex");
    // The total is read whole because the header cleared the previous one: 100 − 20 = 80 uncached,
    // 20 cache read, 10 output.
    const IncrementalLineResult second = parse(tokenCount(total(100, 20, 10)));
    ASSERT_EQ(second.kind, Kind::event);
    // "openAI|sess-1|1741064767.891|gpt-5-codex|100|20|10": the input part includes the cached part.
    EXPECT_EQ(second.event->id, "9ed261d2f25bb1ca7e676d3fb72e65c9c54826d4ea3c411b2d8f05b383771274");
    EXPECT_EQ(second.event->sessionID, "sess-1");
    EXPECT_EQ(second.event->model, "gpt-5-codex");
    ASSERT_TRUE(second.event->estimatedCostUSD);
    // Priced at 1.25, 0.125 and 10 dollars per million for uncached input, cache read and output:
    // 0.0001 + 0.0000025 + 0.0001 = 0.0002025.
    EXPECT_NEAR(*second.event->estimatedCostUSD, 80 * 0.00000125 + 20 * 0.000000125 + 10 * 0.00001, 1e-15);

    // A token count without usage still sets the model; capitals are kept and priced lower-cased.
    EXPECT_EQ(parse(tokenCount(R"("model_name":"GPT-5.2-Codex")")).kind, Kind::ignored);
    EXPECT_EQ(state.currentModel, "GPT-5.2-Codex");
    // From 100/20/10 to 1100/20/10 only uncached input grows, by 1000, priced at 1.75 dollars per
    // million: 0.00175.
    const IncrementalLineResult third = parse(tokenCount(total(1100, 20, 10)));
    ASSERT_EQ(third.kind, Kind::event);
    EXPECT_EQ(third.event->model, "GPT-5.2-Codex");
    EXPECT_NEAR(*third.event->estimatedCostUSD, 1000 * 0.00000175, 1e-15);

    // The record's own model fields come last; a turn context may name it under "info".
    EXPECT_EQ(parse(R"({"type":"turn_context","payload":{"info":{"model_name":"gpt-5.4"}}})").kind, Kind::ignored);
    EXPECT_EQ(state.currentModel, "gpt-5.4");
    // gpt-5.5 at the top of the record replaces gpt-5.4, even though the line itself gives no
    // event.
    EXPECT_EQ(
        parse(
            R"({"type":"x","model":"gpt-5.5","timestamp":"2025-03-04T05:06:07Z","payload":{"type":"token_count","info":{}}})")
            .kind,
        Kind::ignored);
    EXPECT_EQ(state.currentModel, "gpt-5.5");
}

// The five checkpoint fields that carry the Codex state from one run to the next.
struct CheckpointFields {
    std::optional<std::string> sessionID;
    std::optional<std::string> currentModel;
    std::optional<int64_t> previousTotalInput;
    std::optional<int64_t> previousTotalCachedInput;
    std::optional<int64_t> previousTotalOutput;
};

TEST(CodexParserStateTest, RoundTripThroughCheckpointFields) {
    // No checkpoint at all gives the default state.
    EXPECT_EQ(CodexParserState::fromCheckpoint(std::optional<CheckpointFields>()), CodexParserState{});
    const CodexParserState full{"s-1", "gpt-5", TokenCounts{100, 20, 10}};
    CheckpointFields fields;
    full.storeInto(fields);
    EXPECT_EQ(fields.previousTotalCachedInput, 20);
    EXPECT_EQ(CodexParserState::fromCheckpoint(fields), full);

    const CodexParserState noTotal{"s-1", std::nullopt, std::nullopt};
    // Storing a state without a total empties the three total fields that the full state had set.
    noTotal.storeInto(fields);
    EXPECT_FALSE(fields.previousTotalInput || fields.previousTotalCachedInput || fields.previousTotalOutput);
    EXPECT_EQ(CodexParserState::fromCheckpoint(fields), noTotal);

    fields.previousTotalInput = 5;  // a partial total is no total
    fields.previousTotalOutput = 5;
    EXPECT_FALSE(CodexParserState::fromCheckpoint(fields).previousTotal);

    // A log never gives a negative count, so a checkpoint holding one is damaged: its total is
    // dropped instead of being subtracted from the next one (which could overflow).
    fields.previousTotalCachedInput = -1;
    CodexParserState damaged = CodexParserState::fromCheckpoint(fields);
    EXPECT_FALSE(damaged.previousTotal);
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    SessionLogParser parser;
    // With no previous total the max/max/5 total is read whole: uncached max − max = 0 and cache
    // read max, with no subtraction from a stored value.
    const IncrementalLineResult next = parser.parseIncrementalLine(tokenCount(total(max, max, 5)), damaged, "r.jsonl");
    ASSERT_EQ(next.kind, Kind::event);
    EXPECT_EQ(next.event->cacheReadTokens, max);
}

TEST(CodexParserStateTest, FileReadInTwoPartsGivesTheSameEventsAsWhole) {
    // Reading all lines gives five events: the first token count through its last usage, the
    // growth to 6000/4096/400, the reset to 100/0/5 taken from its last usage, the lone last
    // usage, and the total after session s-2; the line without a time and the repeated total after
    // it give none.
    const std::vector<std::string> lines = {
        sessionMeta("s-1"),
        turnContext("gpt-5-codex"),
        tokenCount(both(total(5200, 4096, 310), last(1300, 1024, 85)), "2025-03-04T05:06:01Z"),
        tokenCount(total(6000, 4096, 400), "2025-03-04T05:06:02Z"),
        tokenCount(total(6100, 4096, 410), "not a time"),
        tokenCount(total(6000, 4096, 400), "2025-03-04T05:06:03Z"),
        turnContext("gpt-5.2-codex"),
        tokenCount(both(total(100, 0, 5), last(100, 0, 5)), "2025-03-04T05:06:04Z"),
        tokenCount(last(10, 0, 1), "2025-03-04T05:06:05Z"),
        sessionMeta("s-2"),
        tokenCount(total(300, 100, 30), "2025-03-04T05:06:06Z"),
    };
    SessionLogParser parser;
    const auto read = [&](size_t from, size_t to, CodexParserState& state, std::vector<ImportedUsageEvent>& events) {
        for (size_t i = from; i < to; ++i) {
            IncrementalLineResult result = parser.parseIncrementalLine(lines[i], state, "rollout.jsonl");
            if (result.event) events.push_back(std::move(*result.event));
        }
    };
    std::vector<ImportedUsageEvent> whole;
    CodexParserState wholeState;
    read(0, lines.size(), wholeState, whole);
    ASSERT_EQ(whole.size(), 5u);

    // Every split point, including before the first line and after the last, passes the state only
    // through storeInto and fromCheckpoint, so the checkpoint fields must hold all that the later
    // lines need.
    for (size_t split = 0; split <= lines.size(); ++split) {
        std::vector<ImportedUsageEvent> events;
        CodexParserState first = CodexParserState::fromCheckpoint(std::optional<CheckpointFields>());
        read(0, split, first, events);
        CheckpointFields checkpoint;
        first.storeInto(checkpoint);
        CodexParserState second = CodexParserState::fromCheckpoint(checkpoint);
        read(split, lines.size(), second, events);
        EXPECT_EQ(events, whole) << "split before line " << split;
    }

    std::string document;
    for (const std::string& text : lines) document += text + "\n";
    // The same lines joined by newlines go through parseDocument, which must carry the Codex state
    // from line to line by itself.
    EXPECT_EQ(parser.parseDocument(document, "rollout.jsonl"), whole);
}

// --- documents ------------------------------------------------------------------------

TEST(SessionLogDocumentTest, FindsRecordsAndChoosesOneParser) {
    const std::string a = claudeLine(R"({"output_tokens":1})", R"("uuid":"a",)");
    const std::string b = claudeLine(R"({"output_tokens":2})", R"("uuid":"b",)");
    const std::string codex = tokenCount(total(10, 0, 1));
    const std::string user = R"({"type":"user","message":{"content":"hi"}})";
    // An upper-case .JSON name is read like .json; an array holding a scalar yields no events at
    // all; a .json file may still hold JSON Lines; in a .jsonl file an object spread over lines,
    // or one line that is not UTF-8, empties the whole result.
    const struct {
        const char* what;
        std::string bytes;
        const char* fileName;
        std::vector<int64_t> outputs;  // output tokens of the events, in order
    } cases[] = {
        {"one object", a, "x.json", {1}},
        {"pretty-printed object", "{\n  \"type\": \"assistant\",\n" + a.substr(1), "x.JSON", {1}},
        {"array of objects", "[" + a + "," + b + "]", "x.json", {1, 2}},
        {"array holding a scalar", "[" + a + ",1]", "x.json", {}},
        {"empty array", "[]", "x.json", {}},
        {"JSON Lines in a .json file", a + "\n" + b + "\n", "x.json", {1, 2}},
        {"CR LF and other line breaks",
         a + "\r\n\r\n" + b + "\xE2\x80\xA8" + codex + "\xC2\x85" + "42\x0b",
         "x.jsonl",
         {1, 2}},
        {"pretty-printed object in a line log", "{\n" + a.substr(1), "x.jsonl", {}},
        {"not UTF-8", a + "\n\xff\n", "x.jsonl", {}},
        {"Codex among other records",
         user + "\n" + sessionMeta("s") + "\n" + user + "\n" + codex + "\n",
         "x.jsonl",
         {1}},
        {"Claude wins over Codex", codex + "\n" + a + "\n" + codex + "\n", "x.jsonl", {1}},
        {"neither kind", user + "\n" + user + "\n", "x.jsonl", {}},
    };
    SessionLogParser parser;
    // CR LF, blank lines, U+2028 and U+0085 between records still let both Claude events be found;
    // where a document holds any Claude record only those are read, and Codex token counts count
    // only when there is none.
    for (const auto& c : cases) {
        std::vector<int64_t> outputs;
        for (const ImportedUsageEvent& e : parser.parseDocument(c.bytes, c.fileName)) outputs.push_back(e.outputTokens);
        EXPECT_EQ(outputs, c.outputs) << c.what;
    }
}

}  // namespace
}  // namespace tallio
