// Writes a realistic, deterministic tree of agent session logs under a home folder, for the
// import benchmark:
//
//   tallio-log-tree --home DIR --size SIZE [--density normal|dense] [--seed N]
//       Claude Code projects (sessions with sub-agent files; long user lines carrying tool
//       output from a few KB to about 1 MB; assistant responses logged as two or three
//       records that repeat, and sometimes grow, the response's usage; a few malformed lines
//       and unterminated last lines) and Codex sessions under .codex/sessions/YYYY/MM/DD/
//       (running totals, repeated totals, occasional counter resets), spread over 60 days.
//       SIZE is bytes with an optional K, M or G suffix (1M to 4G).
//       The normal density gives about 72,000 usage records per GB (34,000 events once the
//       repeats of a response are counted once) in about 2,200 files; dense logs, as heavy
//       users of sub-agents and short tool calls write them, give about 105,000 records per
//       GB, four in ten of them repeats of a streamed response (63,000 events), in about
//       3,000 smaller files spread over some 700 folders.
//   tallio-log-tree --home DIR --append SIZE [--files N] [--seed N]
//       Appends SIZE bytes of complete new records spread over N (default 3) existing
//       Claude session files, as agents do while a session runs.
//
// The same seed and size always give the same bytes.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 2025-09-01 00:00:00 UTC; sessions fall in the 60 days from there.
constexpr int64_t kFirstDay = 1756684800;
constexpr int64_t kDays = 60;

class Random final {
public:
    explicit Random(uint64_t seed) : engine_(seed) {}
    uint64_t next() { return engine_(); }
    int64_t uniform(int64_t low, int64_t high) {  // inclusive
        return low + static_cast<int64_t>(next() % static_cast<uint64_t>(high - low + 1));
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    // Log-uniform between low and high: many small values, a long tail of large ones.
    int64_t logUniform(int64_t low, int64_t high) {
        const double l = std::log(static_cast<double>(low));
        const double h = std::log(static_cast<double>(high));
        return static_cast<int64_t>(std::exp(l + unit() * (h - l)));
    }
    std::string hex(size_t digits) {
        static const char* alphabet = "0123456789abcdef";
        std::string text(digits, '0');
        for (auto& c : text) c = alphabet[next() & 15];
        return text;
    }
    std::string uuid() { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12); }
    std::string base62(size_t digits) {
        static const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        std::string text(digits, '0');
        for (auto& c : text) c = alphabet[next() % 62];
        return text;
    }

private:
    std::mt19937_64 engine_;
};

// Text already escaped for a JSON string: source code, logs and prose with escaped line
// breaks, quotes and tabs and some UTF-8. Slices never cut an escape or a character.
class TextPool final {
public:
    explicit TextPool(Random& random) {
        static const char* pieces[] = {
            "    for (const auto& entry : entries) {\\n",
            "        if (entry.size() > limit) return std::nullopt;\\n",
            "    }\\n",
            "fn parse_line(line: &str) -> Result<Record, Error> {\\n",
            "import { useState } from \\\"react\\\";\\n",
            "  const [value, setValue] = useState(null);\\n",
            "2025-09-14T10:22:31.118Z INFO  server: request completed status=200 latency_ms=12\\n",
            "2025-09-14T10:22:31.245Z WARN  pool: connection reset by peer, retrying (attempt 2)\\n",
            "\\tat com.example.service.Handler.process(Handler.java:118)\\n",
            "test result: ok. 214 passed; 0 failed; 3 ignored; finished in 4.02s\\n",
            "The function returns early when the cache is warm \xe2\x80\x94 see the note below.\\n",
            // Split where "c" would continue the hex escape; the parentheses tell clang it is one piece.
            ("Caf\xc3\xa9 m\xc3\xbc\xc3\xb1"
             "chen \xe2\x86\x92 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xe2\x80\xa6\\n"),
            "diff --git a/src/lib.rs b/src/lib.rs\\nindex 3f2a1c0..8b9d4e2 100644\\n",
            "-    let total = items.iter().sum();\\n+    let total: u64 = items.iter().copied().sum();\\n",
            "{\\\"id\\\": 42, \\\"name\\\": \\\"example\\\", \\\"tags\\\": [\\\"a\\\", \\\"b\\\"]}\\n",
            "drwxr-xr-x  5 dev dev  4096 Sep 14 10:20 src\\n-rw-r--r--  1 dev dev 18231 Sep 14 10:21 Cargo.lock\\n",
            "SELECT id, name FROM users WHERE created_at > '2025-01-01' ORDER BY id;\\n",
        };
        constexpr size_t kPieces = sizeof pieces / sizeof pieces[0];
        while (text_.size() < (2u << 20)) text_ += pieces[random.next() % kPieces];
    }

    std::string_view slice(Random& random, size_t length) const {
        length = std::min(length, text_.size() - 16);
        size_t start = static_cast<size_t>(random.next() % (text_.size() - length));
        size_t end = start + length;
        start = adjust(start);
        end = adjust(end);
        return std::string_view(text_).substr(start, end - start);
    }

private:
    // Moves a cut point forward past a continuation byte or into the gap after an escape.
    size_t adjust(size_t at) const {
        while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
        if (at > 0 && at < text_.size() && text_[at - 1] == '\\') ++at;  // the pool holds no "\\\\"
        return at;
    }

    std::string text_;
};

// What sets a tree's density: how long tool output is, how many records repeat a response,
// how large session files are and how many sub-agent folders there are. The normal profile
// draws exactly what the generator always drew, so its trees keep their bytes.
struct Profile {
    bool dense = false;
    // One user turn's tool output: a long one with this chance, log-uniform in its range.
    double longOutputChance = 0.1;
    int64_t longOutputLow = 20000, longOutputHigh = 1000000;
    int64_t shortOutputLow = 1500, shortOutputHigh = 20000;
    // A broken record after a turn.
    double brokenTurnChance = 0.0015;
    // Session files, log-uniform in bytes; the share of Codex sessions.
    int64_t sessionLow = 20000, sessionHigh = 2000000;
    double codexChance = 0.25;
    // Sub-agents of a Claude session, each a file of a quarter of the session's size.
    double agentChance = 0.2;
    int64_t agentsLow = 1, agentsHigh = 3;
    // Codex: tool output of one call, long with this chance.
    double codexLongOutputChance = 0.1;
    int64_t codexLongOutputHigh = 400000, codexShortOutputHigh = 20000;
    double newProjectChance = 0.05;

    static Profile normal() { return Profile{}; }
    static Profile denseLogs() {
        Profile p;
        p.dense = true;
        p.longOutputChance = 0.07;
        p.longOutputLow = 20000, p.longOutputHigh = 400000;
        p.shortOutputLow = 1000, p.shortOutputHigh = 20000;
        p.brokenTurnChance = 0.001;
        p.sessionLow = 20000, p.sessionHigh = 2000000;
        p.codexChance = 0.22;
        p.agentChance = 0.2;
        p.agentsLow = 1, p.agentsHigh = 6;
        p.codexLongOutputChance = 0.04;
        p.codexLongOutputHigh = 300000, p.codexShortOutputHigh = 15000;
        p.newProjectChance = 0.03;
        return p;
    }

    // How many records log one response: two or three in normal logs; one to three in dense
    // ones (a response of a single content block is logged once), so that about four usage
    // records in ten repeat a response already logged.
    int responseRecords(Random& random) const {
        return static_cast<int>(dense ? random.uniform(1, 3) : random.uniform(2, 3));
    }
};

std::string isoTime(int64_t unixSeconds, int millis) {
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return text;
}

class Writer final {
public:
    explicit Writer(const fs::path& file, bool append = false) {
        fs::create_directories(file.parent_path());
        out_.open(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        if (!out_) throw std::runtime_error("cannot write " + file.string());
    }
    void line(const std::string& text) { write(text + "\n"); }
    void write(const std::string& text) {
        out_ << text;
        bytes_ += text.size();
    }
    uint64_t bytes() const { return bytes_; }

private:
    std::ofstream out_;
    uint64_t bytes_ = 0;
};

const char* kClaudeModels[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001",
                               "claude-sonnet-4-20250514"};

// One Claude Code session: user turns with tool results and assistant responses.
class ClaudeSession final {
public:
    // Tool output of a user turn is at most `longestOutput` bytes.
    ClaudeSession(const Profile& profile, Random& random, const TextPool& pool, std::string project,
                  std::string sessionID, int64_t start, bool sidechain, int64_t longestOutput = 1000000)
        : profile_(profile),
          longestOutput_(longestOutput),
          random_(random),
          pool_(pool),
          project_(std::move(project)),
          sessionID_(std::move(sessionID)),
          clock_(start),
          sidechain_(sidechain),
          model_(kClaudeModels[random.next() % 4]) {}

    // Appends one turn (a user record and a response of two or three records) to `writer`.
    void turn(Writer& writer) {
        writer.line(userRecord());
        const std::string messageID = "msg_01" + random_.base62(22);
        const std::string requestID = "req_011C" + random_.base62(18);
        const int records = profile_.responseRecords(random_);
        const int64_t output = random_.logUniform(8, 6000);
        const int64_t input = random_.uniform(1, 40);
        const int64_t cacheWrite = random_.chance(0.3) ? random_.uniform(200, 30000) : 0;
        const int64_t cacheRead = random_.uniform(5000, 180000);
        const bool synthetic = random_.chance(0.01);  // a model the price table does not know
        for (int i = 0; i < records; ++i) {
            // Early copies of a response can carry a smaller output count than the last one.
            const int64_t shown = i + 1 < records && random_.chance(0.5) ? std::max<int64_t>(1, output / 9) : output;
            writer.line(assistantRecord(messageID, requestID, synthetic ? "<synthetic>" : model_, input, cacheWrite,
                                        cacheRead, shown, i));
        }
        if (random_.chance(0.03))
            writer.line(R"({"type":"summary","summary":"Refactor the import loop","leafUuid":")" + random_.uuid() +
                        "\"}");
        if (random_.chance(profile_.brokenTurnChance)) {
            writer.line(R"({"parentUuid":")" + parent_ + R"(","type":"assistant","message":{"id")");
        }
    }

    // An unfinished record, as a session that is still being written leaves it.
    std::string partialRecord() { return userRecord().substr(0, 120); }

private:
    std::string common(const char* type, const std::string& uuid) {
        std::string text = R"({"parentUuid":)" + (parent_.empty() ? std::string("null") : "\"" + parent_ + "\"") +
                           R"(,"isSidechain":)" + (sidechain_ ? "true" : "false") +
                           R"(,"userType":"external","cwd":"/home/dev/)" + project_ + R"(","sessionId":")" +
                           sessionID_ + R"(","version":"2.0.14","gitBranch":"main","type":")" + type + R"(","uuid":")" +
                           uuid + R"(","timestamp":")" + isoTime(clock_, static_cast<int>(random_.uniform(0, 999))) +
                           "\"";
        parent_ = uuid;
        clock_ += random_.uniform(1, 40);
        return text;
    }

    std::string userRecord() {
        const std::string uuid = random_.uuid();
        std::string text = common("user", uuid);
        // Most tool output is a few KB; some results are long (one in ten, up to about 1 MB, in
        // normal logs).
        const size_t outputBytes = static_cast<size_t>(
            std::min(longestOutput_, random_.chance(profile_.longOutputChance)
                                         ? random_.logUniform(profile_.longOutputLow, profile_.longOutputHigh)
                                         : random_.logUniform(profile_.shortOutputLow, profile_.shortOutputHigh)));
        const std::string_view output = pool_.slice(random_, outputBytes);
        text += R"(,"message":{"role":"user","content":[{"tool_use_id":"toolu_01)" + random_.base62(22) +
                R"(","type":"tool_result","content":")";
        text += output;
        text += R"("}]},"toolUseResult":{"stdout":")";
        text += output.substr(0, std::min<size_t>(output.size(), 2000));
        if (!text.empty() && text.back() == '\\') text.pop_back();
        text += R"(","stderr":"","interrupted":false,"isImage":false}})";
        return text;
    }

    std::string assistantRecord(const std::string& messageID, const std::string& requestID, const std::string& model,
                                int64_t input, int64_t cacheWrite, int64_t cacheRead, int64_t output, int part) {
        const std::string uuid = random_.uuid();
        std::string text = common("assistant", uuid);
        std::string content;
        if (part == 0) {
            content = R"({"type":"thinking","thinking":")" + std::string(pool_.slice(random_, 600)) +
                      R"(","signature":")" + random_.base62(200) + "\"}";
        } else if (part == 1) {
            content = R"({"type":"text","text":")" + std::string(pool_.slice(random_, 400)) + "\"}";
        } else {
            content = R"({"type":"tool_use","id":"toolu_01)" + random_.base62(22) +
                      R"(","name":"Bash","input":{"command":"cargo test --all","description":"Run the tests"}})";
        }
        char usage[512];
        std::snprintf(usage, sizeof usage,
                      R"("usage":{"input_tokens":%)" PRId64 R"(,"cache_creation_input_tokens":%)" PRId64
                      R"(,"cache_read_input_tokens":%)" PRId64
                      R"(,"cache_creation":{"ephemeral_5m_input_tokens":%)" PRId64
                      R"(,"ephemeral_1h_input_tokens":0},"output_tokens":%)" PRId64 R"(,"service_tier":"standard"})",
                      input, cacheWrite, cacheRead, cacheWrite, output);
        text += R"(,"message":{"id":")" + messageID + R"(","type":"message","role":"assistant","model":")" + model +
                R"(","content":[)" + content + R"(],"stop_reason":null,"stop_sequence":null,)" + usage +
                R"(},"requestId":")" + requestID + "\"}";
        return text;
    }

    const Profile& profile_;
    int64_t longestOutput_;
    Random& random_;
    const TextPool& pool_;
    std::string project_;
    std::string sessionID_;
    int64_t clock_;
    bool sidechain_;
    std::string model_;
    std::string parent_;
};

const char* kCodexModels[] = {"gpt-5-codex", "gpt-5", "gpt-5-mini"};

uint64_t writeCodexSession(const Profile& profile, Random& random, const TextPool& pool, const fs::path& sessions,
                           int64_t start, uint64_t targetBytes) {
    const time_t t = static_cast<time_t>(start);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char folder[64];
    std::snprintf(folder, sizeof folder, "%04d/%02d/%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    const std::string id = random.uuid();
    Writer writer(sessions / folder / ("rollout-" + std::string(stamp) + "-" + id + ".jsonl"));

    int64_t clock = start;
    auto time = [&] {
        clock += random.uniform(1, 30);
        return isoTime(clock, static_cast<int>(random.uniform(0, 999)));
    };
    writer.line(R"({"timestamp":")" + time() + R"(","type":"session_meta","payload":{"id":")" + id +
                R"(","timestamp":")" + isoTime(start, 0) +
                R"(","cwd":"/home/dev/service","originator":"codex_cli_rs","cli_version":"0.46.0","instructions":")" +
                std::string(pool.slice(random, 3000)) + R"(","git":{"branch":"main"}}})");
    const std::string model = kCodexModels[random.next() % 3];
    int64_t input = 0, cached = 0, output = 0, reasoning = 0;
    while (writer.bytes() < targetBytes) {
        writer.line(R"({"timestamp":")" + time() +
                    R"(","type":"turn_context","payload":{"cwd":"/home/dev/service","approval_policy":"on-request",)"
                    R"("sandbox_policy":{"mode":"workspace-write"},"model":")" +
                    model + R"(","effort":"medium","summary":"auto"}})");
        writer.line(
            R"({"timestamp":")" + time() +
            R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
            std::string(pool.slice(random, static_cast<size_t>(random.logUniform(50, 4000)))) + R"("}]}})");
        const int calls = static_cast<int>(random.uniform(1, 4));
        for (int call = 0; call < calls; ++call) {
            const std::string callID = "call_" + random.base62(24);
            writer.line(
                R"({"timestamp":")" + time() +
                R"(","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n import src\"]}","call_id":")" +
                callID + "\"}}");
            writer.line(R"({"timestamp":")" + time() +
                        R"(","type":"response_item","payload":{"type":"function_call_output","call_id":")" + callID +
                        R"(","output":")" +
                        std::string(pool.slice(
                            random, static_cast<size_t>(random.chance(profile.codexLongOutputChance)
                                                            ? random.logUniform(20000, profile.codexLongOutputHigh)
                                                            : random.logUniform(500, profile.codexShortOutputHigh)))) +
                        R"("}})");
            // The usage of this model call, and the session's running total.
            int64_t lastInput = random.uniform(2000, 60000);
            int64_t lastCached = std::min(lastInput, random.uniform(0, 50000));
            int64_t lastOutput = random.logUniform(10, 4000);
            if (random.chance(0.01)) {  // the counter was reset: the total starts again
                input = cached = output = reasoning = 0;
            }
            input += lastInput;
            cached += lastCached;
            output += lastOutput;
            reasoning += lastOutput / 3;
            char line[1024];
            const int repeats = random.chance(0.2) ? 2 : 1;  // the same total written twice
            for (int r = 0; r < repeats; ++r) {
                std::snprintf(
                    line, sizeof line,
                    R"({"timestamp":"%s","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
                    R"({"input_tokens":%)" PRId64 R"(,"cached_input_tokens":%)" PRId64 R"(,"output_tokens":%)" PRId64
                    R"(,"reasoning_output_tokens":%)" PRId64 R"(,"total_tokens":%)" PRId64
                    R"(},"last_token_usage":{"input_tokens":%)" PRId64 R"(,"cached_input_tokens":%)" PRId64
                    R"(,"output_tokens":%)" PRId64 R"(,"reasoning_output_tokens":%)" PRId64
                    R"(,"total_tokens":%)" PRId64
                    R"(},"model_context_window":272000},"rate_limits":{"primary":{"used_percent":12.0,"window_minutes":300,"resets_in_seconds":8123}}}})",
                    time().c_str(), input, cached, output, reasoning, input + output, lastInput, lastCached, lastOutput,
                    lastOutput / 3, lastInput + lastOutput);
                writer.line(line);
            }
        }
        writer.line(
            R"({"timestamp":")" + time() +
            R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
            std::string(pool.slice(random, 800)) + R"("}]}})");
        if (random.chance(0.002)) writer.line(R"({"timestamp":")" + time() + R"(","type":"event_msg","payload":{)");
    }
    return writer.bytes();
}

uint64_t parseSize(const std::string& text) {
    size_t used = 0;
    const double number = std::stod(text, &used);
    uint64_t unit = 1;
    const std::string suffix = text.substr(used);
    if (suffix == "K" || suffix == "k")
        unit = 1ull << 10;
    else if (suffix == "M" || suffix == "m")
        unit = 1ull << 20;
    else if (suffix == "G" || suffix == "g")
        unit = 1ull << 30;
    else if (!suffix.empty())
        throw std::invalid_argument("bad size " + text);
    if (!(number > 0) || number * static_cast<double>(unit) > 8.0 * (1ull << 30))
        throw std::invalid_argument("bad size " + text);
    return static_cast<uint64_t>(number * static_cast<double>(unit));
}

uint64_t generateTree(const fs::path& home, uint64_t target, uint64_t seed, const Profile& profile) {
    Random random(seed);
    const TextPool pool(random);
    const fs::path projects = home / ".claude/projects";
    const fs::path sessions = home / ".codex/sessions";
    uint64_t written = 0;
    int projectCount = 0;
    std::vector<std::string> projectNames;
    while (written < target) {
        const uint64_t remaining = target - written;
        const int64_t day = random.uniform(0, kDays - 1);
        const int64_t start = kFirstDay + day * 86400 + random.uniform(6 * 3600, 20 * 3600);
        // About 500 KB per session file on average, so that 1 GB is about 2,000 files (300 KB
        // and 3,000 files for dense logs).
        const uint64_t size = std::min<uint64_t>(
            remaining, static_cast<uint64_t>(random.logUniform(profile.sessionLow, profile.sessionHigh)));
        if (random.chance(profile.codexChance)) {
            written += writeCodexSession(profile, random, pool, sessions, start, size);
            continue;
        }
        if (projectNames.empty() || random.chance(profile.newProjectChance)) {
            projectNames.push_back("-home-dev-project-" + std::to_string(++projectCount));
        }
        const std::string& project = projectNames[random.next() % projectNames.size()];
        const std::string sessionID = random.uuid();
        {
            ClaudeSession session(profile, random, pool, project, sessionID, start, false);
            Writer writer(projects / project / (sessionID + ".jsonl"));
            while (writer.bytes() < size) session.turn(writer);
            if (random.chance(0.02)) writer.write(session.partialRecord());
            written += writer.bytes();
        }
        if (random.chance(profile.agentChance)) {  // sub-agents of the session, in their own files
            const int agents = static_cast<int>(random.uniform(profile.agentsLow, profile.agentsHigh));
            for (int a = 0; a < agents; ++a) {
                ClaudeSession agent(profile, random, pool, project, sessionID, start + 60, true);
                Writer writer(projects / project / sessionID / "subagents" / ("agent-" + random.hex(8) + ".jsonl"));
                const uint64_t agentSize = size / 4;
                while (writer.bytes() < agentSize) agent.turn(writer);
                written += writer.bytes();
            }
        }
    }
    return written;
}

uint64_t appendToTree(const fs::path& home, uint64_t bytes, int files, uint64_t seed) {
    Random random(seed ^ 0x9e3779b97f4a7c15ull);
    const TextPool pool(random);
    std::vector<fs::path> candidates;
    for (const auto& entry : fs::recursive_directory_iterator(home / ".claude/projects")) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path(), std::ios::binary | std::ios::ate);
        if (in.tellg() <= 0) continue;
        in.seekg(-1, std::ios::end);
        if (in.get() == '\n') candidates.push_back(entry.path());
    }
    std::sort(candidates.begin(), candidates.end());
    if (candidates.size() < static_cast<size_t>(files))
        throw std::runtime_error("not enough session files to append to");
    uint64_t appended = 0;
    for (int i = 0; i < files; ++i) {
        const fs::path& file = candidates[random.next() % candidates.size()];
        ClaudeSession session(Profile::normal(), random, pool, "-home-dev-appended", random.uuid(),
                              kFirstDay + (kDays - 1) * 86400 + 3600 * (i + 1), false, 20000);
        Writer writer(file, true);
        while (writer.bytes() < bytes / static_cast<uint64_t>(files)) session.turn(writer);
        appended += writer.bytes();
    }
    return appended;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        fs::path home;
        std::string size, append, density = "normal";
        uint64_t seed = 1;
        int files = 3;
        for (int i = 1; i < argc; ++i) {
            const std::string flag = argv[i];
            if (i + 1 >= argc) throw std::invalid_argument("missing value after " + flag);
            const std::string value = argv[++i];
            if (flag == "--home")
                home = value;
            else if (flag == "--size")
                size = value;
            else if (flag == "--append")
                append = value;
            else if (flag == "--seed")
                seed = std::stoull(value);
            else if (flag == "--files")
                files = std::stoi(value);
            else if (flag == "--density")
                density = value;
            else
                throw std::invalid_argument("unknown flag " + flag);
        }
        if (home.empty() || size.empty() == append.empty() || files < 1 ||
            (density != "normal" && density != "dense")) {
            throw std::invalid_argument(
                "usage: tallio-log-tree --home DIR (--size SIZE [--density normal|dense] | --append SIZE [--files N]) "
                "[--seed N]");
        }
        if (!size.empty()) {
            const Profile profile = density == "dense" ? Profile::denseLogs() : Profile::normal();
            const uint64_t written = generateTree(home, parseSize(size), seed, profile);
            std::cout << "{\"bytes\":" << written << "}\n";
        } else {
            const uint64_t written = appendToTree(home, parseSize(append), files, seed);
            std::cout << "{\"appendedBytes\":" << written << "}\n";
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tallio-log-tree: " << error.what() << "\n";
        return 1;
    }
}
