#include "history/LinePrefilter.h"

#include "history/LinePrefilterScan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallio::prefilter {
namespace {

// The bytes of a 64-byte block that `test` accepts, one by one.
template <typename Test>
uint64_t bytesWhere(const char* p, Test test) {
    uint64_t result = 0;
    for (int i = 0; i < 64; ++i) {
        if (test(static_cast<unsigned char>(p[i]))) result |= uint64_t{1} << i;
    }
    return result;
}

#if defined(__SSE2__)
uint64_t movemask16(__m128i bytes) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(bytes))); }
#endif

// What any processor runs: SSE2 where there is one, else byte by byte.
struct PortableBlocks {
    static BlockMasks classify(const char* p) {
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
    static uint64_t whitespace(const char* p) {
        return bytesWhere(p, [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
    }
    static uint64_t escapable(const char* p) { return bytesWhere(p, isPlainEscape); }
    static uint64_t prefixXor(uint64_t x) {
        x ^= x << 1;
        x ^= x << 2;
        x ^= x << 4;
        x ^= x << 8;
        x ^= x << 16;
        x ^= x << 32;
        return x;
    }
};

}  // namespace

InstructionSet widestInstructionSet() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul")) return InstructionSet::avx2;
#endif
    return InstructionSet::portable;
}

bool scanUnusedObject(std::string_view text, InstructionSet set) {
    switch (set) {
#if defined(__x86_64__)
        case InstructionSet::avx2:
            return scanUnusedObjectAvx2(text);
#endif
        default:
            return scanUnusedObjectWith<PortableBlocks>(text);
    }
}

bool scanUnusedObject(std::string_view text) {
    static const InstructionSet widest = widestInstructionSet();
    return scanUnusedObject(text, widest);
}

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

}  // namespace tallio::prefilter
