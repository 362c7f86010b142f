/*
 * Turns records from Claude Code and Codex session logs, already decoded by simdjson, into
 * imported usage events. Shared helpers read text trimmed of Unicode white space, integers and ISO
 * 8601 timestamps out of simdjson values. parseClaudeRecord reads each assistant record on its
 * own. parseCodexRecord threads a CodexParserState through a file's records in order: session_meta
 * sets the session and clears the model and running total, turn_context sets the model, and
 * token_count turns running totals into per-record differences. Each event's identifier comes from
 * an IdentityText of provider-specific parts, and its cost is set only when the model has a known
 * price.
 */
#include "history/SessionLogRecords.h"

#include <QDate>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tallio {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// --- text -------------------------------------------------------------------------

// White space and line breaks of any Unicode kind: the Z categories, the C0 breaks and
// tab, and NEXT LINE.
bool isWhitespaceOrNewline(char32_t scalar) {
    switch (scalar) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range covers the spaces of differing widths: 0x2003 gives true, while 0x200B
            // falls just outside and gives false.
            return scalar >= 0x2000 && scalar <= 0x200A;
    }
}

// The scalar starting at `text[at]` and its length in bytes. Bytes that do not form a whole,
// shortest-form UTF-8 sequence inside the text read as one replacement character each, so
// nothing past the text's end is ever read.
std::pair<char32_t, size_t> scalarAt(std::string_view text, size_t at) {
    // A bad byte is consumed alone, so callers always advance by at least one byte. Precondition:
    // `at` is below text.size().
    constexpr std::pair<char32_t, size_t> invalid{0xFFFD, 1};
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    size_t length;
    char32_t scalar;
    char32_t smallest;
    // 0xC0 and 0xC1 are not leads because they could only spell scalars below 0x80. Leads from
    // 0xF5 up would exceed 0x10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, scalar = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, scalar = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, scalar = lead & 0x07, smallest = 0x10000;
    } else {
        return invalid;
    }
    // Checked before any continuation byte is read. Subtracting cannot wrap because `at` lies
    // inside the text.
    if (text.size() - at < length) return invalid;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return invalid;
        // Example: E2 80 A8 starts at 0x2, becomes 0x80, then 0x2028 (LINE SEPARATOR).
        scalar = scalar << 6 | (byte(i) & 0x3F);
    }
    // This rejects overlong forms such as E0 80 80, which gives 0 and is below 0x800, and F4 90 80
    // 80, which lies beyond 0x10FFFF.
    if (scalar < smallest || scalar > 0x10FFFF) return invalid;
    return {scalar, length};
}

// The front is walked forward one scalar at a time. The back is walked by stepping over trailing
// continuation bytes to find where the last scalar starts.
std::string_view trimmed(std::string_view text) {
    while (!text.empty()) {
        const auto [scalar, length] = scalarAt(text, 0);
        if (!isWhitespaceOrNewline(scalar)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        size_t start = text.size() - 1;
        // At most three continuation bytes are stepped over, since a scalar spans at most four
        // bytes. For a text ending E3 80 80 (U+3000), start lands three bytes from the end.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        // Only a whole scalar that ends exactly at the end is trimmed.
        const auto [scalar, length] = scalarAt(text, start);
        // A stray trailing continuation byte reads as a one-byte replacement that does not reach
        // the end, so trimming stops there.
        if (start + length != text.size() || !isWhitespaceOrNewline(scalar)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// --- numbers ----------------------------------------------------------------------

constexpr double twoTo63 = 9223372036854775808.0;
constexpr qint64 unixEpochJulianDay = 2440588;  // 1970-01-01

// Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and infinities give none. -2^63 is kept,
// while 2^63 is one past the int64 maximum and is refused.
std::optional<int64_t> integerOfDouble(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double whole = std::trunc(value);
    if (whole < -twoTo63 || whole >= twoTo63) return std::nullopt;
    return static_cast<int64_t>(whole);
}

// An optional single sign followed by ASCII digits only, within the signed 64-bit range.
std::optional<int64_t> integerOfText(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a minus sign but not a plus sign.
    if (text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// --- time -------------------------------------------------------------------------

class Cursor final {
public:
    // A forward-only reader. take, digits and fraction either consume what they match or leave the
    // position where it was.
    explicit Cursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return position_ == text_.size(); }
    bool take(char c) {
        if (atEnd() || text_[position_] != c) return false;
        ++position_;
        return true;
    }
    std::optional<char> peek() const { return atEnd() ? std::nullopt : std::optional<char>(text_[position_]); }
    // Exactly `count` ASCII digits.
    std::optional<int> digits(size_t count) {
        // The length check comes first, so no byte past the end is read and a short text fails
        // without moving.
        if (text_.size() - position_ < count) return std::nullopt;
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            const char c = text_[position_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        position_ += count;
        return value;
    }
    // One or more ASCII digits after a decimal point, as a fraction of a second.
    std::optional<double> fraction() {
        double value = 0;
        // Each digit is weighted by the next power of ten: ".25" gives 0.2 + 0.05. Any number of
        // digits is taken.
        double scale = 0.1;
        const size_t start = position_;
        while (!atEnd() && text_[position_] >= '0' && text_[position_] <= '9') {
            value += (text_[position_] - '0') * scale;
            scale /= 10;
            ++position_;
        }
        if (position_ == start) return std::nullopt;
        return value;
    }

private:
    std::string_view text_;
    size_t position_ = 0;
};

}  // namespace

// The view points into the simdjson document, so it must not outlive it. get() returns a nonzero
// error code, which tests true, for a non-string.
std::optional<std::string_view> logTextValue(LogValue value) {
    if (value.error()) return std::nullopt;
    std::string_view text;
    if (value.value_unsafe().get_string().get(text)) return std::nullopt;
    text = trimmed(text);
    if (text.empty()) return std::nullopt;
    return text;
}

// A JSON float such as 1e3 arrives as DOUBLE and gives 1000. true gives 1. A digit string such as
// "12" gives 12, but " 12" gives none.
std::optional<int64_t> logIntegerValue(LogValue value) {
    if (value.error()) return std::nullopt;
    const element item = value.value_unsafe();
    switch (item.type()) {
        case element_type::INT64:
            return int64_t(item.get_int64().value_unsafe());
        case element_type::UINT64:
            return std::nullopt;  // only numbers beyond the signed range land here
        case element_type::DOUBLE:
            return integerOfDouble(item.get_double().value_unsafe());
        case element_type::BOOL:
            return item.get_bool().value_unsafe() ? 1 : 0;
        case element_type::STRING:
            return integerOfText(item.get_string().value_unsafe());
        default:
            return std::nullopt;
    }
}

// Fixed-width fields are read in order and any mismatch ends the parse. The calendar date is
// checked before the time is read. A leap second (:60) is refused.
std::optional<Date> parseLogTimestampText(std::string_view text) {
    Cursor cursor(trimmed(text));
    const auto year = cursor.digits(4);
    if (!year || !cursor.take('-')) return std::nullopt;
    const auto month = cursor.digits(2);
    // Only the month is range-checked here; the day's range is left to QDate below.
    if (!month || *month < 1 || *month > 12 || !cursor.take('-')) return std::nullopt;
    const auto day = cursor.digits(2);
    if (!day || !cursor.take('T')) return std::nullopt;
    // QDate checks the day against the month and the leap years (and has no year 0000).
    const QDate date(*year, *month, *day);
    if (!date.isValid()) return std::nullopt;
    const auto hour = cursor.digits(2);
    if (!hour || *hour > 23 || !cursor.take(':')) return std::nullopt;
    const auto minute = cursor.digits(2);
    if (!minute || *minute > 59 || !cursor.take(':')) return std::nullopt;
    const auto second = cursor.digits(2);
    if (!second || *second > 59) return std::nullopt;
    double fraction = 0;
    if (cursor.take('.')) {
        const auto digits = cursor.fraction();
        if (!digits) return std::nullopt;
        fraction = *digits;
    }
    int64_t offsetSeconds = 0;
    if (!cursor.take('Z')) {
        const auto sign = cursor.peek();
        // peek() gives none at the end of text, which equals neither sign, so *sign is never read
        // from an empty optional.
        if (sign != '+' && sign != '-') return std::nullopt;
        cursor.take(*sign);
        const auto offsetHours = cursor.digits(2);
        if (!offsetHours || *offsetHours > 23 || !cursor.take(':')) return std::nullopt;
        const auto offsetMinutes = cursor.digits(2);
        if (!offsetMinutes || *offsetMinutes > 59) return std::nullopt;
        // "+05:30" gives 19800 seconds. That amount is subtracted below, so 12:00+05:30 becomes
        // 06:30 UTC.
        offsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (sign == '-' ? -1 : 1);
    }
    // Anything left over fails, for example "ZZ" or a second offset.
    if (!cursor.atEnd()) return std::nullopt;
    // Example: "1970-01-02T00:00:01Z" gives (2440589 - 2440588) × 86400 + 1 = 86401.
    const int64_t unixSeconds =
        (date.toJulianDay() - unixEpochJulianDay) * 86400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds;
    // Whole seconds first, so that the fraction is not lost against the size of the number.
    return Date{static_cast<double>(unixSeconds - static_cast<int64_t>(Date::unixOffset)) + fraction};
}

// Only JSON strings are read as times; the trimming happens in parseLogTimestampText.
std::optional<Date> parseLogTimestamp(LogValue value) {
    if (value.error()) return std::nullopt;
    std::string_view text;
    if (value.value_unsafe().get_string().get(text)) return std::nullopt;
    return parseLogTimestampText(text);
}

}  // namespace tallio

namespace tallio {
namespace {

// The text that an event identifier hashes: parts joined by "|", without escaping.
class IdentityText final {
public:
    // A separator goes only between parts: add("anthropic").add("m1").add("r1") gives
    // "anthropic|m1|r1".
    IdentityText& add(std::string_view part) {
        if (!text_.empty()) text_.push_back('|');
        text_.append(part);
        return *this;
    }
    IdentityText& add(int64_t count) {
        // 24 bytes hold the longest int64, "-9223372036854775808" (20 characters), so to_chars
        // does not run out of room.
        std::array<char, 24> buffer{};
        const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), count).ptr;
        return add(std::string_view(buffer.data(), static_cast<size_t>(end - buffer.data())));
    }
    // Seconds since 1970 with exactly three decimals and a point, whatever the C locale.
    IdentityText& add(Date time) {
        // Example: 86401.5 seconds is written "86401.500".
        std::array<char, 64> buffer{};
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), time.unixSeconds(),
                                          std::chars_format::fixed, 3);
        if (result.ec != std::errc()) return add("nan");  // not reached: parsed times are finite and small
        return add(std::string_view(buffer.data(), static_cast<size_t>(result.ptr - buffer.data())));
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// A text as the history stores it: a log may escape a NUL byte into a string ("\u0000"), which
// no stored text holds (a damaged page's zeros are told apart by it), so NUL bytes are left out;
// none when nothing else is left. Identifiers and prices are made from the text as logged.
std::optional<std::string> storedText(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    if (text->find('\0') == std::string_view::npos) return std::optional<std::string>(std::in_place, *text);
    std::string kept;
    kept.reserve(text->size());
    for (const char c : *text) {
        if (c != '\0') kept.push_back(c);
    }
    const std::string_view left = trimmed(kept);
    if (left.empty()) return std::nullopt;
    return std::optional<std::string>(std::in_place, left);
}

// Absent, unreadable and negative counts all give 0: -5 gives 0, "12" gives 12, true gives 1.
int64_t countOrZero(LogValue value) { return std::max<int64_t>(logIntegerValue(value).value_or(0), 0); }

// An exact byte comparison with no trimming, unlike logTextValue: " assistant" does not match.
bool hasStringValue(LogValue value, std::string_view expected) {
    std::string_view text;
    return !value.error() && !value.value_unsafe().get_string().get(text) && text == expected;
}

bool isObject(LogValue value) { return !value.error() && value.value_unsafe().is_object(); }

// The first of `candidates` that gives a text value.
std::optional<std::string_view> firstText(std::initializer_list<LogValue> candidates) {
    for (const LogValue& candidate : candidates) {
        if (auto text = logTextValue(candidate)) return text;
    }
    return std::nullopt;
}

}  // namespace

bool isClaudeUsageRecord(element record) {
    return hasStringValue(record["type"], "assistant") && isObject(record["message"]) &&
           isObject(record["message"]["usage"]);
}

bool isCodexUsageRecord(element record) {
    return hasStringValue(record["type"], "session_meta") ||
           (isObject(record["payload"]) && hasStringValue(record["payload"]["type"], "token_count"));
}

// A record without a readable timestamp, or with all four counts at zero, gives no event.
// value_unsafe() on the next two lines holds because isClaudeUsageRecord has already proved both
// objects exist.
std::optional<ImportedUsageEvent> parseClaudeRecord(element record, std::string_view fileName) {
    if (!isClaudeUsageRecord(record)) return std::nullopt;
    const element message = record["message"].value_unsafe();
    const element usage = message["usage"].value_unsafe();
    const auto timestamp = parseLogTimestamp(record["timestamp"]);
    if (!timestamp) return std::nullopt;

    const int64_t input = countOrZero(usage["input_tokens"]);
    const int64_t cacheRead = countOrZero(usage["cache_read_input_tokens"]);
    const int64_t cacheWrite = countOrZero(usage["cache_creation_input_tokens"]);
    const int64_t output = countOrZero(usage["output_tokens"]);
    if (input == 0 && cacheRead == 0 && cacheWrite == 0 && output == 0) return std::nullopt;

    const auto model = logTextValue(message["model"]);
    std::optional<double> cost;
    if (model) {
        // An unknown or unpriced model leaves cost empty, while the model name is still stored.
        if (const auto price = claudeModelPrice(lowercasedModelName(*model))) {
            cost = usageEventCost(*price, input, cacheRead, cacheWrite, output);
        }
    }
    // "sessionId" wins over "session_id".
    const auto session = firstText({record["sessionId"], record["session_id"]});

    // Claude Code writes one record per content block of a response, each with its own uuid
    // but the same message id and request id, repeating the response's usage. The message
    // and request ids name the response, so its copies share one identifier.
    IdentityText identity;
    const auto messageID = logTextValue(message["id"]);
    const auto requestID = logTextValue(record["requestId"]);
    if (messageID && requestID) {
        identity.add("anthropic").add(*messageID).add(*requestID);
    } else if (const auto uuid = logTextValue(record["uuid"])) {
        identity.add("anthropic").add(*uuid);
    } else {
        // Without a uuid the provider text comes twice: once as the prefix of every Claude
        // identity, once as the first part of the composite text.
        identity.add("anthropic").add("anthropic").add(session ? *session : fileName).add(*timestamp);
        // File name and "unknown" stand in for an absent session or model. Records that agree on
        // every one of these fields, with times equal to the millisecond, share one identifier.
        identity.add(model ? *model : std::string_view("unknown"))
            .add(input)
            .add(cacheRead)
            .add(cacheWrite)
            .add(output);
    }

    // The identifier and the cost use the text as logged, while the stored session and model go
    // through storedText. Claude's input_tokens fills the slot that the Codex path fills with
    // uncached input, and each event counts one request.
    return ImportedUsageEvent{usageEventIdentifier(identity.text()),
                              UsageProviderKind::anthropic,
                              *timestamp,
                              storedText(session),
                              std::string(fileName),
                              storedText(model),
                              input,
                              cacheRead,
                              cacheWrite,
                              output,
                              1,
                              cost};
}

// Records are independent of one another; events keep the records' order, and skipped records
// leave no gap.
std::vector<ImportedUsageEvent> parseClaudeRecords(std::span<const element> records, std::string_view fileName) {
    std::vector<ImportedUsageEvent> events;
    for (const element record : records) {
        if (auto event = parseClaudeRecord(record, fileName)) events.push_back(std::move(*event));
    }
    return events;
}

// A present cached_input_tokens wins even when it is zero or negative. cached -3 alongside
// cache_read 5 gives 0, not 5; cache_read_input_tokens is read only when the first key gives no
// integer.
std::optional<TokenCounts> codexTokenCounts(LogValue value) {
    if (!isObject(value)) return std::nullopt;
    const element usage = value.value_unsafe();
    const auto cached = logIntegerValue(usage["cached_input_tokens"]);
    return TokenCounts{
        countOrZero(usage["input_tokens"]),
        std::max<int64_t>(cached ? *cached : logIntegerValue(usage["cache_read_input_tokens"]).value_or(0), 0),
        countOrZero(usage["output_tokens"])};
}

namespace {

// A last-usage block holding only cached tokens is not usable.
bool isUsable(const std::optional<TokenCounts>& last) { return last && (last->input > 0 || last->output > 0); }

// What a token-count record adds, and the running total afterwards.
std::optional<TokenCounts> codexDifference(const std::optional<TokenCounts>& total,
                                           const std::optional<TokenCounts>& last,
                                           std::optional<TokenCounts>& previousTotal) {
    const std::optional<TokenCounts> lastOrNone = isUsable(last) ? last : std::nullopt;
    // With no total, the last usage (if usable) is returned and previousTotal stays as it was.
    if (!total) return lastOrNone;
    std::optional<TokenCounts> difference;
    // A token_count repeating the previous total adds nothing.
    if (previousTotal && *total == *previousTotal) {
        difference = std::nullopt;
    } else if (previousTotal && total->input >= previousTotal->input &&
               total->cachedInput >= previousTotal->cachedInput && total->output >= previousTotal->output) {
        // Example: previous {100, 40, 10} and total {150, 60, 25} give {50, 20, 15}.
        difference = TokenCounts{total->input - previousTotal->input, total->cachedInput - previousTotal->cachedInput,
                                 total->output - previousTotal->output};
    } else {
        // No total to compare with, or the counter was reset.
        difference = lastOrNone ? lastOrNone : total;
    }
    // Updated in every case that has a total, including the unchanged one.
    previousTotal = total;
    return difference;
}

void assign(std::optional<std::string>& target, std::string_view text) {
    if (target) {
        target->assign(text);  // keeps the capacity: no allocation per record
    } else {
        target.emplace(text);
    }
}

}  // namespace

// The record's "type" picks the branch: session_meta or turn_context only update state, and any
// other record is considered only as a payload of type token_count. Records must arrive in file
// order, since state carries between them.
std::optional<ImportedUsageEvent> parseCodexRecord(element record, CodexParserState& state, std::string_view fileName) {
    const LogValue payloadValue = record["payload"];
    const bool hasPayload = isObject(payloadValue);
    const LogValue type = record["type"];

    if (hasStringValue(type, "session_meta")) {
        if (!hasPayload) return std::nullopt;
        const element payload = payloadValue.value_unsafe();
        const auto session = firstText({payload["session_id"], payload["sessionId"], payload["id"]});
        // Only a different session id clears the model and running total; a repeated session_meta
        // with the same id keeps both.
        if (session && state.sessionID != *session) {
            assign(state.sessionID, *session);
            state.currentModel.reset();
            state.previousTotal.reset();
        }
        return std::nullopt;
    }
    if (hasStringValue(type, "turn_context")) {
        if (!hasPayload) return std::nullopt;
        const element payload = payloadValue.value_unsafe();
        const LogValue info = payload["info"];
        const bool infoIsObject = isObject(info);
        // A model directly in the payload wins over one inside its "info".
        auto model = firstText({payload["model"], payload["model_name"]});
        if (!model && infoIsObject) model = firstText({info["model"], info["model_name"]});
        if (model) assign(state.currentModel, *model);
        return std::nullopt;
    }

    if (!hasPayload) return std::nullopt;
    const element payload = payloadValue.value_unsafe();
    // A token_count whose info is not an object returns before the state is touched.
    if (!hasStringValue(payload["type"], "token_count") || !isObject(payload["info"])) return std::nullopt;
    const element info = payload["info"].value_unsafe();
    // Without a timestamp, previousTotal is not advanced by this record.
    const auto timestamp = parseLogTimestamp(record["timestamp"]);
    if (!timestamp) return std::nullopt;

    const auto difference = codexDifference(codexTokenCounts(info["total_token_usage"]),
                                            codexTokenCounts(info["last_token_usage"]), state.previousTotal);
    // A model named in this record replaces the current one before pricing, so it prices this
    // record's own tokens. The update happens even when the difference turns out empty.
    if (const auto model = firstText({info["model"], info["model_name"], payload["model"], payload["model_name"],
                                      record["model"], record["model_name"]})) {
        assign(state.currentModel, *model);
    }
    if (!difference || (difference->input == 0 && difference->output == 0)) return std::nullopt;

    // The cached count may exceed the input in a difference: input 50 with cached 70 gives
    // cacheRead 50 and uncached 0. Input 150 with cached 60 gives 90 uncached.
    const int64_t cacheRead = std::min(difference->input, difference->cachedInput);
    const int64_t uncached = difference->input - cacheRead;
    const std::optional<std::string>& model = state.currentModel;
    std::optional<double> cost;
    if (model) {
        if (const auto price = openAIModelPrice(lowercasedModelName(*model))) {
            // Codex logs report no cache writes, so that figure is 0.
            cost = usageEventCost(*price, uncached, cacheRead, 0, difference->output);
        }
    }

    IdentityText identity;
    identity.add("openAI").add(state.sessionID ? std::string_view(*state.sessionID) : fileName).add(*timestamp);
    identity.add(model ? std::string_view(*model) : std::string_view("unknown"));
    // The identity uses the full input count, not the uncached part, next to cacheRead and output.
    identity.add(difference->input).add(cacheRead).add(difference->output);

    return ImportedUsageEvent{usageEventIdentifier(identity.text()),
                              UsageProviderKind::openAI,
                              *timestamp,
                              storedText(state.sessionID),
                              std::string(fileName),
                              storedText(model),
                              uncached,
                              cacheRead,
                              0,
                              difference->output,
                              1,
                              cost};
}

// Each call starts from a fresh state, so sessions, models and running totals do not carry over
// from one file to the next.
std::vector<ImportedUsageEvent> parseCodexRecords(std::span<const element> records, std::string_view fileName) {
    CodexParserState state;
    std::vector<ImportedUsageEvent> events;
    for (const element record : records) {
        if (auto event = parseCodexRecord(record, state, fileName)) events.push_back(std::move(*event));
    }
    return events;
}

}  // namespace tallio
