#include "history/SessionLogParsers.h"

#include "history/SessionLogRecords.h"

#include <QStringDecoder>

#include <simdjson.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tallio {
namespace {

using simdjson::dom::element;

static_assert(SessionLogParser::linePadding >= simdjson::SIMDJSON_PADDING);

// A parser that has read a long line keeps buffers about thirteen times that line's size; it
// is replaced by a fresh one afterwards so that one odd line does not hold the memory for
// the rest of the run. Lines with usage are a few KiB; the longer ones that need parsing
// (tool output holding a usage key) are rare enough that allocating for each costs nothing
// measurable, while every parsing thread keeping a 1 MiB capacity cost 5 MiB of a 4 GB
// import's resident memory.
constexpr size_t retainedParserCapacity = size_t{256} << 10;

enum class TextEncoding { utf8, utf8WithBOM, utf16BE, utf16LE, utf32BE, utf32LE };

// The encoding of a JSON text, from a byte order mark or from where the zero bytes of its
// first (ASCII) characters are.
TextEncoding detectEncoding(std::string_view bytes) {
    const auto at = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
    if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return TextEncoding::utf8WithBOM;
    if (at(0) == 0x00 && at(1) == 0x00 && at(2) == 0xFE && at(3) == 0xFF) return TextEncoding::utf32BE;
    if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0x00 && at(3) == 0x00) return TextEncoding::utf32LE;
    if (at(0) == 0xFE && at(1) == 0xFF) return TextEncoding::utf16BE;
    if (at(0) == 0xFF && at(1) == 0xFE) return TextEncoding::utf16LE;
    if (bytes.size() >= 4) {
        if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) != 0) return TextEncoding::utf32BE;
        if (at(0) != 0 && at(1) == 0 && at(2) == 0 && at(3) == 0) return TextEncoding::utf32LE;
    }
    if (bytes.size() >= 2) {
        if (at(0) == 0 && at(1) != 0) return TextEncoding::utf16BE;
        if (at(0) != 0 && at(1) == 0) return TextEncoding::utf16LE;
    }
    return TextEncoding::utf8;
}

// Length of the run of number characters starting at `text[at]` ("-" or a digit).
size_t numberTokenLength(std::string_view text, size_t at) {
    size_t end = at;
    while (end < text.size()) {
        const char c = text[end];
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
            ++end;
        } else {
            break;
        }
    }
    return end - at;
}

// Whether a token follows the JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view token) {
    size_t i = 0;
    const auto digits = [&] {
        const size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
        return i - start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == token.size();
}

// A copy of a JSON text in which every well-formed number that the JSON parser refuses as
// out of range (a double beyond its range, an integer beyond 64 bits) is replaced by ±1e300.
// The logs' writers may produce such numbers; as counts they give none either way, so the
// record keeps its other values instead of the whole line being lost. Text that is not JSON
// stays not JSON. `probe` is a parser that holds nothing the caller still needs.
bool replaceOutOfRangeNumbers(std::string_view text, std::string& out, simdjson::dom::parser& probe) {
    out.clear();
    bool replaced = false;
    bool inString = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[i + 1]);
                i += 2;
                continue;
            }
            inString = c != '"';
            ++i;
            continue;
        }
        if (c == '"') inString = true;
        if (c != '-' && (c < '0' || c > '9')) {
            out.push_back(c);
            ++i;
            continue;
        }
        const size_t length = numberTokenLength(text, i);
        const std::string_view token = text.substr(i, length);
        if (isJsonNumber(token) && probe.parse(token.data(), token.size()).error() == simdjson::NUMBER_ERROR) {
            out.append(token.front() == '-' ? "-1e300" : "1e300");
            replaced = true;
        } else {
            out.append(token);
        }
        i += length;
    }
    return replaced;
}

// A copy of `text` in which every byte sequence that is not UTF-8 becomes U+FFFD (one per
// maximal invalid piece, as decoders commonly do). A log's writer may cut a message text in
// the middle of a character; the record's usage is still good.
std::string withInvalidUtf8Replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = byte(i);
        size_t length = 0;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = continuation(i + 1) ? 2 : 0;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const bool second = i + 1 < text.size() && (lead == 0xE0   ? byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF
                                                        : lead == 0xED ? byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F
                                                                       : continuation(i + 1));
            length = second && continuation(i + 2) ? 3 : 0;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const bool second = i + 1 < text.size() && (lead == 0xF0   ? byte(i + 1) >= 0x90 && byte(i + 1) <= 0xBF
                                                        : lead == 0xF4 ? byte(i + 1) >= 0x80 && byte(i + 1) <= 0x8F
                                                                       : continuation(i + 1));
            length = second && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
        }
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        out.append("\xEF\xBF\xBD");
        ++i;
        while (continuation(i)) ++i;  // the rest of the broken sequence
    }
    return out;
}

// --- prefilter ------------------------------------------------------------------------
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
// skeleton) and the escapes are looked at one by one.

constexpr uint64_t kEvenBits = 0x5555555555555555ULL;

bool isPlainEscape(unsigned char c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

// What every block needs; white space and the bytes that may follow a backslash are
// classified only for the blocks that need them (most blocks of a log lie inside long texts
// and have no skeleton, many have no escape).
struct BlockMasks {
    uint64_t quote = 0;
    uint64_t backslash = 0;
    uint64_t control = 0;
};

#if defined(__SSE2__)
uint64_t movemask16(__m128i bytes) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(bytes))); }
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline uint64_t mask32(__m256i bits) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(bits)));
}

__attribute__((target("avx2"))) BlockMasks classify64Avx2(const char* p) {
    BlockMasks m;
    for (int part = 0; part < 2; ++part) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * part));
        const int shift = 32 * part;
        m.quote |= mask32(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"'))) << shift;
        m.backslash |= mask32(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'))) << shift;
        // Unsigned bytes below 0x20 are those that an unsigned minimum with 0x1f leaves unchanged.
        m.control |= mask32(_mm256_cmpeq_epi8(_mm256_min_epu8(bytes, _mm256_set1_epi8(0x1f)), bytes)) << shift;
    }
    return m;
}

// Blank, tab, line feed and carriage return: a byte equals the table entry picked by its own
// low four bits only for those four (a byte with its top bit set picks 0).
__attribute__((target("avx2"))) uint64_t whitespace64Avx2(const char* p) {
    const __m256i table = _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0,  //
                                           ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0);
    uint64_t result = 0;
    for (int part = 0; part < 2; ++part) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * part));
        result |= mask32(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes)) << (32 * part);
    }
    return result;
}

// The bytes a plain escape may name (" \\ / b f n r t), by the two halves of each byte: each
// such byte has one bit that both its high-half entry and its low-half entry hold.
__attribute__((target("avx2"))) uint64_t escapable64Avx2(const char* p) {
    // High half 2: " and /; 5: \\; 6: b f n; 7: r t.
    const __m256i highTable = _mm256_setr_epi8(0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                               0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i lowTable = _mm256_setr_epi8(0, 0, 1 | 4 | 8, 0, 8, 0, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1,  //
                                              0, 0, 1 | 4 | 8, 0, 8, 0, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1);
    const __m256i lowBits = _mm256_set1_epi8(0x0f);
    uint64_t result = 0;
    for (int part = 0; part < 2; ++part) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * part));
        const __m256i high = _mm256_shuffle_epi8(highTable, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), lowBits));
        const __m256i low = _mm256_shuffle_epi8(lowTable, _mm256_and_si256(bytes, lowBits));
        const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(high, low), _mm256_setzero_si256());
        result |= (~mask32(none) & 0xffffffffULL) << (32 * part);
    }
    return result;
}

const bool hasAvx2 = __builtin_cpu_supports("avx2");
#endif

BlockMasks classify64(const char* p) {
#if defined(__x86_64__)
    if (hasAvx2) return classify64Avx2(p);
#endif
    BlockMasks m;
#if defined(__SSE2__)
    for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
        const int shift = 16 * part;
        m.quote |= movemask16(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))) << shift;
        m.backslash |= movemask16(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))) << shift;
        m.control |= movemask16(_mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes)) << shift;
    }
#else
    for (int i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        const uint64_t bit = uint64_t{1} << i;
        if (c == '"') m.quote |= bit;
        if (c == '\\') m.backslash |= bit;
        if (c < 0x20) m.control |= bit;
    }
#endif
    return m;
}

// The bytes of a 64-byte block that `test` accepts, one by one.
template <typename Test>
uint64_t bytesWhere(const char* p, Test test) {
    uint64_t result = 0;
    for (int i = 0; i < 64; ++i) {
        if (test(static_cast<unsigned char>(p[i]))) result |= uint64_t{1} << i;
    }
    return result;
}

uint64_t whitespace64(const char* p) {
#if defined(__x86_64__)
    if (hasAvx2) return whitespace64Avx2(p);
#endif
    return bytesWhere(p, [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

uint64_t escapable64(const char* p) {
#if defined(__x86_64__)
    if (hasAvx2) return escapable64Avx2(p);
#endif
    return bytesWhere(p, isPlainEscape);
}

// Each bit set to the parity of the bits at and below it.
uint64_t prefixXor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

bool isScalarByte(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || c == 't' || c == 'r' ||
           c == 'u' || c == 'f' || c == 'a' || c == 'l' || c == 's' || c == 'n';
}

bool isUsedWord(std::string_view token) {
    switch (token.size()) {
        case 5:
            return token == "usage";
        case 11:
            return token == "token_count";
        case 12:
            return token == "session_meta" || token == "turn_context";
        default:
            return false;
    }
}

// A number by the JSON grammar, short enough to be in the parser's range, or a literal.
bool isPlainScalar(std::string_view token) {
    if (token == "true" || token == "false" || token == "null") return true;
    return token.size() <= 15 && isJsonNumber(token);
}

// The grammar of one JSON text whose root is an object, fed token by token.
class SkeletonGrammar final {
public:
    bool openContainer(bool object) {
        if (!expectsValue() || (depth_ == 0 && !object) || depth_ >= kMaximumDepth) return false;
        objects_[depth_++] = object;
        state_ = object ? State::keyOrClose : State::valueOrClose;
        return true;
    }
    bool closeContainer(bool object) {
        if (depth_ == 0 || objects_[depth_ - 1] != object) return false;
        if (state_ != State::commaOrClose && state_ != (object ? State::keyOrClose : State::valueOrClose)) return false;
        --depth_;
        afterValue();
        return true;
    }
    bool comma() {
        if (state_ != State::commaOrClose) return false;
        state_ = objects_[depth_ - 1] ? State::key : State::value;
        return true;
    }
    bool colon() {
        if (state_ != State::colon) return false;
        state_ = State::value;
        return true;
    }
    bool string() {
        if (state_ == State::keyOrClose || state_ == State::key) {
            state_ = State::colon;
            return true;
        }
        return scalar();
    }
    bool scalar() {
        if (depth_ == 0 || !expectsValue()) return false;
        afterValue();
        return true;
    }
    bool complete() const { return state_ == State::done; }

private:
    enum class State { value, valueOrClose, keyOrClose, key, colon, commaOrClose, done };
    // Deeper lines go to the parser, whose own limit is higher.
    static constexpr int kMaximumDepth = 256;

    bool expectsValue() const { return state_ == State::value || state_ == State::valueOrClose; }
    void afterValue() { state_ = depth_ == 0 ? State::done : State::commaOrClose; }

    State state_ = State::value;
    int depth_ = 0;
    bool objects_[kMaximumDepth] = {};
};

// Whether `text` is one JSON object, valid but perhaps for bytes that are not UTF-8, none of
// whose strings is a used word.
bool scanUnusedObject(std::string_view text) {
    SkeletonGrammar grammar;
    uint64_t escapedCarry = 0;   // the next block's first byte is escaped
    uint64_t inStringCarry = 0;  // all ones while a string continues into the next block
    size_t stringStart = 0;
    bool inString = false;
    size_t skipUntil = 0;  // bytes of a scalar already read
    char tail[64];
    for (size_t blockStart = 0; blockStart < text.size(); blockStart += 64) {
        const size_t length = std::min<size_t>(64, text.size() - blockStart);
        const char* block = text.data() + blockStart;
        if (length < 64) {
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, block, length);
            block = tail;
        }
        const BlockMasks m = classify64(block);

        // The bytes escaped by an odd run of backslashes (simdjson's method).
        const uint64_t backslash = m.backslash & ~escapedCarry;
        const uint64_t followsEscape = backslash << 1 | escapedCarry;
        const uint64_t oddStarts = backslash & ~kEvenBits & ~followsEscape;
        uint64_t evenRunEnds = 0;
        const bool carries = __builtin_add_overflow(oddStarts, backslash, &evenRunEnds);
        const uint64_t escaped = ((kEvenBits ^ (evenRunEnds << 1)) & followsEscape);
        escapedCarry = carries ? 1 : 0;

        const uint64_t quotes = m.quote & ~escaped;
        const uint64_t strings = prefixXor(quotes) ^ inStringCarry;  // opening quote to closing quote, exclusive
        inStringCarry = static_cast<uint64_t>(static_cast<int64_t>(strings) >> 63);
        if ((m.control & strings) != 0) return false;

        if (escaped != 0 && (escaped & ~escapable64(block)) != 0) return false;

        // The skeleton: every byte outside strings that is not white space, and the quotes.
        uint64_t outside = ~strings & ~quotes;
        if (length < 64) outside &= (uint64_t{1} << length) - 1;
        if (outside == 0 && quotes == 0) continue;  // the block lies inside one text
        // The padding after a short tail is blanks, so it holds no quote.
        uint64_t tokens = (outside & ~whitespace64(block)) | quotes;
        for (; tokens != 0; tokens &= tokens - 1) {
            const size_t bit = static_cast<size_t>(__builtin_ctzll(tokens));
            const size_t at = blockStart + bit;
            if (at < skipUntil) continue;
            const auto c = static_cast<unsigned char>(block[bit]);
            bool ok = true;
            if (c == '"') {
                if (!inString) {
                    inString = true;
                    stringStart = at + 1;
                    continue;
                }
                inString = false;
                if (isUsedWord(text.substr(stringStart, at - stringStart))) return false;
                ok = grammar.string();
            } else if (c == '{' || c == '[') {
                ok = grammar.openContainer(c == '{');
            } else if (c == '}' || c == ']') {
                ok = grammar.closeContainer(c == '}');
            } else if (c == ',') {
                ok = grammar.comma();
            } else if (c == ':') {
                ok = grammar.colon();
            } else if (isScalarByte(c)) {
                size_t end = at;
                while (end < text.size() && isScalarByte(static_cast<unsigned char>(text[end]))) ++end;
                ok = isPlainScalar(text.substr(at, end - at)) && grammar.scalar();
                skipUntil = end;
            } else {
                return false;  // a backslash outside a string, or any other byte
            }
            if (!ok) return false;
        }
    }
    return !inString && inStringCarry == 0 && grammar.complete();
}

}  // namespace

bool SessionLogParser::lineIsUnusedObject(std::string_view line) {
    return !line.empty() && detectEncoding(line) == TextEncoding::utf8 && scanUnusedObject(line);
}

struct SessionLogParser::Impl {
    simdjson::dom::parser parser;
    std::string transcoded;  // a line or document that had to be re-encoded or repaired

    // Decodes one JSON text; `padded` says that linePadding readable bytes follow it.
    simdjson::simdjson_result<element> decode(std::string_view bytes, bool padded) {
        const TextEncoding encoding = detectEncoding(bytes);
        if (encoding != TextEncoding::utf8) {
            if (!toUtf8(bytes, encoding)) return simdjson::UTF8_ERROR;
            bytes = transcoded;
            padded = false;
        }
        auto result = parse(bytes, padded);
        if (result.error() == simdjson::UTF8_ERROR) {
            transcoded = withInvalidUtf8Replaced(bytes);
            bytes = transcoded;
            padded = false;
            result = parse(bytes, padded);
        }
        if (result.error() == simdjson::NUMBER_ERROR) {
            std::string repaired;
            if (replaceOutOfRangeNumbers(bytes, repaired, parser)) {
                transcoded = std::move(repaired);
                result = parse(transcoded, false);
            }
        }
        return result;
    }

    simdjson::simdjson_result<element> parse(std::string_view bytes, bool padded) {
        if (parser.capacity() > retainedParserCapacity && bytes.size() <= retainedParserCapacity) {
            parser = simdjson::dom::parser();
        }
        return parser.parse(bytes.data(), bytes.size(), !padded);
    }

    bool toUtf8(std::string_view bytes, TextEncoding encoding) {
        if (encoding == TextEncoding::utf8WithBOM) {
            transcoded.assign(bytes.substr(3));
            return true;
        }
        const auto converter = [&] {
            switch (encoding) {
                case TextEncoding::utf16BE:
                    return QStringConverter::Utf16BE;
                case TextEncoding::utf16LE:
                    return QStringConverter::Utf16LE;
                case TextEncoding::utf32BE:
                    return QStringConverter::Utf32BE;
                default:
                    return QStringConverter::Utf32LE;
            }
        }();
        // The default flags drop a leading byte order mark, which named the encoding above.
        QStringDecoder decoder(converter, QStringConverter::Flag::Default);
        const QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
        if (decoder.hasError()) return false;
        const QByteArray utf8 = text.toUtf8();
        transcoded.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
        return true;
    }

    IncrementalLineResult line(std::string_view bytes, CodexParserState& state, std::string_view fileName,
                               bool padded) {
        if (bytes.empty() || lineIsUnusedObject(bytes)) return IncrementalLineResult::ignored();
        const auto decoded = decode(bytes, padded);
        if (decoded.error()) return IncrementalLineResult::malformed();
        const element record = decoded.value_unsafe();
        if (record.is_array()) return IncrementalLineResult::ignored();
        if (!record.is_object()) return IncrementalLineResult::malformed();  // a scalar at the top level
        auto event = isClaudeUsageRecord(record) ? parseClaudeRecord(record, fileName)
                                                 : parseCodexRecord(record, state, fileName);
        return event ? IncrementalLineResult::makeEvent(std::move(*event)) : IncrementalLineResult::ignored();
    }

    std::vector<ImportedUsageEvent> document(std::string_view bytes, std::string_view fileName);
    std::vector<ImportedUsageEvent> jsonLines(std::string_view bytes, std::string_view fileName);
};

namespace {

bool hasJsonSuffix(std::string_view fileName) {
    constexpr std::string_view suffix = ".json";
    if (fileName.size() < suffix.size()) return false;
    const std::string_view tail = fileName.substr(fileName.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        const char c = tail[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) return false;
    }
    return true;
}

// The pieces of a UTF-8 text between line breaks (LF, VT, FF, CR, NEL, LS, PS), without the
// empty ones.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    const auto cut = [&](size_t at, size_t breakLength) {
        if (at > start) lines.push_back(text.substr(start, at - start));
        start = at + breakLength;
    };
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x0A && byte <= 0x0D) {
            cut(i, 1);
            i += 1;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, 2);
            i += 2;
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, 3);
            i += 3;
        } else {
            ++i;
        }
    }
    cut(text.size(), 0);
    return lines;
}

enum class DocumentKind { none, claude, codex };

template <typename Records>
DocumentKind documentKind(const Records& forEachRecord) {
    DocumentKind kind = DocumentKind::none;
    forEachRecord([&](element record) {
        if (isClaudeUsageRecord(record)) {
            kind = DocumentKind::claude;
            return false;  // nothing can change the choice any more
        }
        if (isCodexUsageRecord(record)) kind = DocumentKind::codex;
        return true;
    });
    return kind;
}

// Reads the records of a document with the one parser its records choose.
template <typename Records>
std::vector<ImportedUsageEvent> parseRecords(const Records& forEachRecord, std::string_view fileName) {
    std::vector<ImportedUsageEvent> events;
    const DocumentKind kind = documentKind(forEachRecord);
    if (kind == DocumentKind::none) return events;
    CodexParserState state;
    forEachRecord([&](element record) {
        auto event = kind == DocumentKind::claude ? parseClaudeRecord(record, fileName)
                                                  : parseCodexRecord(record, state, fileName);
        if (event) events.push_back(std::move(*event));
        return true;
    });
    return events;
}

}  // namespace

std::vector<ImportedUsageEvent> SessionLogParser::Impl::document(std::string_view bytes, std::string_view fileName) {
    if (hasJsonSuffix(fileName)) {
        const auto decoded = decode(bytes, false);
        if (!decoded.error()) {
            const element root = decoded.value_unsafe();
            simdjson::dom::array array;
            const bool isArray = root.get_array().get(array) == simdjson::SUCCESS;
            bool allObjects = root.is_object();
            if (isArray) {
                allObjects = array.size() > 0;
                for (const element item : array) allObjects = allObjects && item.is_object();
            }
            if (allObjects) {
                const auto forEachRecord = [&](const auto& visit) {
                    if (!isArray) {
                        visit(root);
                        return;
                    }
                    for (const element item : array) {
                        if (!visit(item)) return;
                    }
                };
                return parseRecords(forEachRecord, fileName);
            }
        }
    }
    return jsonLines(bytes, fileName);
}

std::vector<ImportedUsageEvent> SessionLogParser::Impl::jsonLines(std::string_view bytes, std::string_view fileName) {
    if (!simdjson::validate_utf8(bytes.data(), bytes.size())) return {};
    const std::vector<std::string_view> lines = nonEmptyLines(bytes);
    // Each line is decoded on its own, once to choose the parser and once to read it, so that
    // only one line's parse is held at a time.
    const auto forEachRecord = [&](const auto& visit) {
        for (const std::string_view line : lines) {
            const auto decoded = decode(line, false);
            if (decoded.error() || !decoded.value_unsafe().is_object()) continue;
            if (!visit(decoded.value_unsafe())) return;
        }
    };
    return parseRecords(forEachRecord, fileName);
}

SessionLogParser::SessionLogParser() : impl_(std::make_unique<Impl>()) {}
SessionLogParser::~SessionLogParser() = default;

IncrementalLineResult SessionLogParser::parseIncrementalLine(std::string_view line, CodexParserState& state,
                                                             std::string_view fileName) {
    return impl_->line(line, state, fileName, false);
}

IncrementalLineResult SessionLogParser::parseIncrementalLinePadded(std::string_view line, CodexParserState& state,
                                                                   std::string_view fileName) {
    return impl_->line(line, state, fileName, true);
}

std::vector<ImportedUsageEvent> SessionLogParser::parseDocument(std::string_view bytes, std::string_view fileName) {
    return impl_->document(bytes, fileName);
}

}  // namespace tallio
