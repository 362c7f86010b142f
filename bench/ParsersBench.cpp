// Throughput of the line parser over the kinds of lines a real import meets.

#include "history/SessionLogParsers.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using tallio::CodexParserState;
using tallio::SessionLogParser;

// A user record carrying a long tool result: the bulk of a Claude Code log's bytes.
std::string toolResultLine(size_t resultBytes) {
    std::string content;
    const std::string chunk = R"(    let value = compute(\"input\", 42);\n    // result: \u2713 ok\t[done]\n)";
    while (content.size() < resultBytes) content += chunk;
    // Wraps the content as the tool_result of a user record, between ordinary metadata fields.
    return R"({"parentUuid":"5d1e0b4c-8f0e-4f43-9a53-2f6f6c1a9b10","isSidechain":false,"userType":"external",)"
           R"("cwd":"/home/dev/projects/tallio","sessionId":"0f6c7a39-2a57-4a53-9a0e-3c3b3d9b6f21","version":"2.0.14",)"
           R"("gitBranch":"main","type":"user","message":{"role":"user","content":[{"tool_use_id":)"
           R"("toolu_01Hq1xN8c3Jm2VfVbYk7PzQd","type":"tool_result","content":")" +
           content +
           R"(","is_error":false}]},"uuid":"8b7f0c2e-1f0d-4a6a-8f7e-6d3c2b1a0f9e","timestamp":"2025-10-14T09:12:33.512Z",)"
           R"("toolUseResult":{"stdout":"ok","stderr":"","interrupted":false,"isImage":false}})";
}

// An assistant record with a text reply and a full usage block, including cache token counts.
const std::string claudeAssistantLine =
    R"({"parentUuid":"8b7f0c2e-1f0d-4a6a-8f7e-6d3c2b1a0f9e","isSidechain":false,"userType":"external",)"
    R"("cwd":"/home/dev/projects/tallio","sessionId":"0f6c7a39-2a57-4a53-9a0e-3c3b3d9b6f21","version":"2.0.14",)"
    R"("gitBranch":"main","message":{"id":"msg_01Xk2b7YdQm9s3RkV1nT8wLf","type":"message","role":"assistant",)"
    R"("model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"I'll update the parser so that )"
    R"(each record is read once and the running totals survive a restart. Let me look at the checkpoint code )"
    R"(first."}],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":4,)"
    R"("cache_creation_input_tokens":1843,"cache_read_input_tokens":48211,"cache_creation":)"
    R"({"ephemeral_5m_input_tokens":1843,"ephemeral_1h_input_tokens":0},"output_tokens":310,)"
    R"("service_tier":"standard"}},"requestId":"req_011CTz8wB4mJq2N5e6Rk9pLs","type":"assistant",)"
    R"("uuid":"c3a1e7d2-5b4f-4e8a-9c6d-1f2e3d4c5b6a","timestamp":"2025-10-14T09:12:35.101Z"})";

// A Codex token_count event with running totals, the last turn's usage and two rate-limit windows.
const std::string codexTokenCountLine =
    R"({"timestamp":"2025-10-14T09:12:35.101Z","type":"event_msg","payload":{"type":"token_count","info":)"
    R"({"total_token_usage":{"input_tokens":5200,"cached_input_tokens":4096,"output_tokens":310,)"
    R"("reasoning_output_tokens":128,"total_tokens":5510},"last_token_usage":{"input_tokens":1300,)"
    R"("cached_input_tokens":1024,"output_tokens":85,"reasoning_output_tokens":32,"total_tokens":1385},)"
    R"("model_context_window":272000},"rate_limits":{"primary":{"used_percent":12.0,"window_minutes":300,)"
    R"("resets_in_seconds":9001},"secondary":{"used_percent":3.0,"window_minutes":10080,"resets_in_seconds":500000}}}})";

// A line cut off while it was written.
const std::string malformedLine = claudeAssistantLine.substr(0, claudeAssistantLine.size() / 2);

// One parser is reused across all lines and iterations. The byte total is summed once, outside the
// timed loop.
void parseLines(benchmark::State& state, const std::vector<std::string>& lines) {
    SessionLogParser parser;
    CodexParserState codexState;
    size_t bytes = 0;
    for (const std::string& line : lines) bytes += line.size();
    for (auto _ : state) {
        for (const std::string& line : lines) {
            // Codex totals must grow for the line to give an event every time; a fresh state
            // makes each token-count line the first of its session.
            codexState = CodexParserState{};
            // DoNotOptimize keeps the parse result alive, so the call cannot be optimised away.
            benchmark::DoNotOptimize(parser.parseIncrementalLine(line, codexState, "proj/session.jsonl"));
        }
    }
    // Per-iteration bytes and lines times the iteration count let the library report throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}

// A single 64 KiB tool result, the heaviest kind of record.
void BM_ToolResultLine(benchmark::State& state) { parseLines(state, {toolResultLine(64 * 1024)}); }
void BM_ClaudeAssistantLine(benchmark::State& state) { parseLines(state, {claudeAssistantLine}); }
void BM_CodexTokenCountLine(benchmark::State& state) { parseLines(state, {codexTokenCountLine}); }
// Exercises the path for an input that does not parse.
void BM_MalformedLine(benchmark::State& state) { parseLines(state, {malformedLine}); }

// A Claude session as it is written: a few long tool results among many short records.
void BM_MixedSession(benchmark::State& state) {
    std::vector<std::string> lines;
    // 20 groups of four lines. Groups 0, 5, 10 and 15 carry a 48 KiB tool result and the rest 2
    // KiB. With the malformed line at the end, that makes 81 lines.
    for (int i = 0; i < 20; ++i) {
        lines.push_back(toolResultLine(i % 5 == 0 ? 48 * 1024 : 2 * 1024));
        lines.push_back(claudeAssistantLine);
        lines.push_back(claudeAssistantLine);
        lines.push_back(codexTokenCountLine);
    }
    lines.push_back(malformedLine);
    parseLines(state, lines);
}

}  // namespace

BENCHMARK(BM_ToolResultLine);
BENCHMARK(BM_ClaudeAssistantLine);
BENCHMARK(BM_CodexTokenCountLine);
BENCHMARK(BM_MalformedLine);
BENCHMARK(BM_MixedSession);
