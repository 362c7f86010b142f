#pragma once

// The prefilter of the session log parser.
//
// Most bytes of a session log are in lines no parser uses: user messages, tool results,
// file snapshots. Building a document for each costs more than anything else in a line's
// path. A line is passed over without one when a scan of its bytes shows that it is one
// JSON object (so the parser would call it ignored, not malformed) in which no string
// is "usage", "session_meta", "turn_context" or "token_count": the Claude parser needs the
// key "usage", the Codex parser one of the three values, so such a line gives no event and
// leaves the Codex state alone. Whatever the scan is not sure of (\u escapes, which could
// spell those words; control bytes; long numbers; deep nesting; anything invalid) leaves the
// line to the parser, which counts it as it always does. Bytes that are not UTF-8 need no
// look: the parser replaces each broken piece with U+FFFD and reads the line again, which
// changes no byte outside a text and makes no text one of those words, so such a line is
// ignored all the same.
//
// The scan works on 64-byte blocks of bit masks, as simdjson's first stage does: quotes that
// are not escaped open and close strings, and only the bytes outside strings (the JSON
// skeleton) and the escapes are looked at one by one. It is built for the processor's
// vector instructions where it has AVX2.

#include <string_view>

namespace tallio::prefilter {

// The instruction sets the scan is built for, narrowest first.
enum class InstructionSet { portable, avx2 };

// The widest of them this processor runs.
InstructionSet widestInstructionSet();

// Whether `text` is one JSON object, valid but perhaps for bytes that are not UTF-8, none of
// whose strings is a used word. Every instruction set gives the same answer; `set` must be
// one the processor runs (at most widestInstructionSet()).
bool scanUnusedObject(std::string_view text, InstructionSet set);
// The same with the widest set.
bool scanUnusedObject(std::string_view text);

// Whether a token follows the JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view token);

}  // namespace tallio::prefilter
