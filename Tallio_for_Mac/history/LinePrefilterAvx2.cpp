// The prefilter's scan for processors with AVX2 and carry-less multiplication. This file
// alone is compiled for them, so that the block classification is inlined into the scan;
// the scan is only called where the processor runs them.

#include "history/LinePrefilterScan.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace tallio::prefilter {
namespace {

uint64_t mask32(__m256i bits) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(bits))); }

// The 64 bits of a test made on the two 32-byte halves of a block.
template <typename Test>
uint64_t bothHalves(const char* p, Test test) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return mask32(test(low)) | mask32(test(high)) << 32;
}

struct Avx2Blocks {
    static BlockMasks classify(const char* p) {
        const __m256i quote = _mm256_set1_epi8('"');
        const __m256i backslash = _mm256_set1_epi8('\\');
        const __m256i highestControl = _mm256_set1_epi8(0x1f);
        return BlockMasks{
            bothHalves(p, [&](__m256i bytes) { return _mm256_cmpeq_epi8(bytes, quote); }),
            bothHalves(p, [&](__m256i bytes) { return _mm256_cmpeq_epi8(bytes, backslash); }),
            // Unsigned bytes below 0x20 are those that an unsigned minimum with 0x1f leaves unchanged.
            bothHalves(p,
                       [&](__m256i bytes) { return _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, highestControl), bytes); }),
        };
    }

    // Blank, tab, line feed and carriage return: a byte equals the table entry picked by its
    // own low four bits only for those four (a byte with its top bit set picks 0).
    static uint64_t whitespace(const char* p) {
        const __m256i table = _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0,  //
                                               ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0);
        return bothHalves(p,
                          [&](__m256i bytes) { return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes); });
    }

    // The bytes a plain escape may name (" \\ / b f n r t), by the two halves of each byte:
    // each such byte has one bit that both its high-half entry and its low-half entry hold.
    static uint64_t escapable(const char* p) {
        // High half 2: " and /; 5: \\; 6: b f n; 7: r t.
        const __m256i highTable = _mm256_setr_epi8(0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                   0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0);
        const __m256i lowTable = _mm256_setr_epi8(0, 0, 1 | 4 | 8, 0, 8, 0, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1,  //
                                                  0, 0, 1 | 4 | 8, 0, 8, 0, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1);
        const __m256i lowBits = _mm256_set1_epi8(0x0f);
        return ~bothHalves(p, [&](__m256i bytes) {
            const __m256i high = _mm256_shuffle_epi8(highTable, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), lowBits));
            const __m256i low = _mm256_shuffle_epi8(lowTable, _mm256_and_si256(bytes, lowBits));
            return _mm256_cmpeq_epi8(_mm256_and_si256(high, low), _mm256_setzero_si256());
        });
    }

    // Carry-less multiplication by all ones.
    static uint64_t prefixXor(uint64_t x) {
        return static_cast<uint64_t>(
            _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(x)), _mm_set1_epi8(-1), 0)));
    }
};

}  // namespace

bool scanUnusedObjectAvx2(std::string_view text) { return scanUnusedObjectWith<Avx2Blocks>(text); }

}  // namespace tallio::prefilter
#endif
