#pragma once

// The record-level rules of the session log parsers, over records already decoded by
// simdjson's DOM parser. A value is a simdjson result: an error (NO_SUCH_FIELD for a key the
// object does not hold, INCORRECT_TYPE for a lookup in a non-object) is an absent value.
// Everything here is pure apart from the Codex state passed in, and never fails.

#include "history/ImportedUsageEvent.h"
#include "history/SessionLogParsers.h"
#include "model/Date.h"

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tallio {

using LogValue = simdjson::simdjson_result<simdjson::dom::element>;

// A JSON string trimmed of Unicode white space and line breaks at both ends; none when
// absent, not a string, or empty after trimming. The view points into the parsed document.
std::optional<std::string_view> logTextValue(LogValue value);

// A whole JSON number; any other finite number cut toward zero; true/false as 1/0; a string
// that is exactly an optional sign and ASCII digits. Anything outside the signed 64-bit
// range, and anything else, gives none.
std::optional<int64_t> logIntegerValue(LogValue value);

// An ISO 8601 internet date-time string (trimmed), with or without fractional seconds, with
// "Z" or a "+hh:mm"/"-hh:mm" offset. Numbers are not times.
std::optional<Date> parseLogTimestamp(LogValue value);
std::optional<Date> parseLogTimestampText(std::string_view text);

// "type" is "assistant" and "message" → "usage" is an object.
bool isClaudeUsageRecord(simdjson::dom::element record);
// "type" is "session_meta", or "payload" → "type" is "token_count".
bool isCodexUsageRecord(simdjson::dom::element record);

std::optional<ImportedUsageEvent> parseClaudeRecord(simdjson::dom::element record, std::string_view fileName);
std::vector<ImportedUsageEvent> parseClaudeRecords(std::span<const simdjson::dom::element> records,
                                                   std::string_view fileName);

// A Codex usage object: "input_tokens", "cached_input_tokens" (else "cache_read_input_tokens")
// and "output_tokens", each 0 when absent and raised to 0 when negative; none for a non-object.
std::optional<TokenCounts> codexTokenCounts(LogValue value);

std::optional<ImportedUsageEvent> parseCodexRecord(simdjson::dom::element record, CodexParserState& state,
                                                   std::string_view fileName);
std::vector<ImportedUsageEvent> parseCodexRecords(std::span<const simdjson::dom::element> records,
                                                  std::string_view fileName);

}  // namespace tallio
