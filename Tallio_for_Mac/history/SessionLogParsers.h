#pragma once

// Reading Claude Code and Codex session logs: one line of a JSON Lines log at a time
// (the hot path of every import) or a whole ".json" document.
//
// A line is an event, ignored (readable, but no usage record) or malformed (its bytes are
// not one JSON text whose top level is an object or an array). The parsers never fail.

#include "history/ImportedUsageEvent.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallio {

// One usage figure of a Codex log. `input` includes the cached part.
struct TokenCounts final {
    int64_t input = 0;
    int64_t cachedInput = 0;
    int64_t output = 0;

    friend constexpr bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// The Codex parser's memory between the records of one file. It lives for the lines of one
// read and, through the file's import checkpoint, from one run to the next, so that a file
// read in pieces gives the same events as a file read at once.
struct CodexParserState final {
    std::optional<std::string> sessionID;
    std::optional<std::string> currentModel;
    std::optional<TokenCounts> previousTotal;  // the last running total seen in the session

    friend bool operator==(const CodexParserState&, const CodexParserState&) = default;

    // The state a read starts with. The checkpoint record carries the state in `sessionID`,
    // `currentModel`, `previousTotalInput`, `previousTotalCachedInput` and
    // `previousTotalOutput`; the running total is restored only when all three counts are
    // present and none is negative (a log never gives a negative count, so such a checkpoint
    // is damaged, and subtracting its total could overflow). No checkpoint gives the empty state.
    template <typename Checkpoint>
    static CodexParserState fromCheckpoint(const std::optional<Checkpoint>& checkpoint) {
        return checkpoint ? fromCheckpoint(*checkpoint) : CodexParserState{};
    }
    template <typename Checkpoint>
    static CodexParserState fromCheckpoint(const Checkpoint& checkpoint) {
        CodexParserState state{checkpoint.sessionID, checkpoint.currentModel, std::nullopt};
        if (checkpoint.previousTotalInput >= 0 && checkpoint.previousTotalCachedInput >= 0 &&
            checkpoint.previousTotalOutput >= 0) {
            state.previousTotal = TokenCounts{*checkpoint.previousTotalInput, *checkpoint.previousTotalCachedInput,
                                              *checkpoint.previousTotalOutput};
        }
        return state;
    }

    // Writes the state into a checkpoint's five parser fields (all three counts absent
    // when there is no running total).
    template <typename Checkpoint>
    void storeInto(Checkpoint& checkpoint) const {
        checkpoint.sessionID = sessionID;
        checkpoint.currentModel = currentModel;
        checkpoint.previousTotalInput = previousTotal ? std::optional<int64_t>(previousTotal->input) : std::nullopt;
        checkpoint.previousTotalCachedInput =
            previousTotal ? std::optional<int64_t>(previousTotal->cachedInput) : std::nullopt;
        checkpoint.previousTotalOutput = previousTotal ? std::optional<int64_t>(previousTotal->output) : std::nullopt;
    }
};

// The outcome of one line of a line log.
struct IncrementalLineResult final {
    enum class Kind { event, ignored, malformed };

    Kind kind = Kind::ignored;
    std::optional<ImportedUsageEvent> event;  // present exactly when kind is event

    static IncrementalLineResult makeEvent(ImportedUsageEvent usageEvent) {
        return IncrementalLineResult{Kind::event, std::move(usageEvent)};
    }
    static IncrementalLineResult ignored() { return IncrementalLineResult{Kind::ignored, std::nullopt}; }
    static IncrementalLineResult malformed() { return IncrementalLineResult{Kind::malformed, std::nullopt}; }

    friend bool operator==(const IncrementalLineResult&, const IncrementalLineResult&) = default;
};

// Reads session log lines and documents. It owns one JSON parser whose buffers are reused
// from line to line, so one instance serves a whole import run; it is not thread-safe.
class SessionLogParser final {
public:
    // Bytes that must be readable after a line handed to parseIncrementalLinePadded.
    static constexpr size_t linePadding = 64;

    SessionLogParser();
    ~SessionLogParser();
    SessionLogParser(const SessionLogParser&) = delete;
    SessionLogParser& operator=(const SessionLogParser&) = delete;

    // One line without its line feed (a carriage return before it is taken as whitespace).
    // `state` is the file's Codex parser state, read and changed in place; `fileName` is the
    // source file name. The bytes are copied into the parser's own padded buffer.
    IncrementalLineResult parseIncrementalLine(std::string_view line, CodexParserState& state,
                                               std::string_view fileName);

    // The same, parsing in place: the caller guarantees that the `linePadding` bytes after
    // the line are readable (their values do not matter), e.g. a line buffer whose capacity
    // exceeds the line's length by `linePadding`.
    IncrementalLineResult parseIncrementalLinePadded(std::string_view line, CodexParserState& state,
                                                     std::string_view fileName);

    // Whether a line is one JSON object (valid once the parser has replaced any bytes that
    // are not UTF-8) in which no string is one of the words the parsers act on ("usage",
    // "session_meta", "turn_context", "token_count"), shown by a byte scan without building a
    // document: the line is then ignored, as parsing it would find. False when the scan is
    // not sure, and for everything else: such lines are parsed.
    static bool lineIsUnusedObject(std::string_view line);

    // The events of a whole file. A name ending ".json" (any letter case) is first read as
    // one JSON object or a non-empty array of objects; anything else is read as JSON Lines.
    // One parser reads the whole document: Claude when any record is a Claude usage
    // record, else Codex (from the empty state) when any record is a Codex usage record.
    std::vector<ImportedUsageEvent> parseDocument(std::string_view bytes, std::string_view fileName);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallio
