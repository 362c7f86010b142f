#pragma once

// The prefilter's scan (see LinePrefilter.h), written once over a type that classifies the
// bytes of 64-byte blocks:
//
//   static BlockMasks classify(const char* block);     quotes, backslashes, control bytes
//   static uint64_t whitespace(const char* block);     blank, tab, line feed, carriage return
//   static uint64_t escapable(const char* block);      the bytes a plain escape may name
//   static uint64_t prefixXor(uint64_t bits);          each bit the parity of those at and below it
//
// Each translation unit that includes this builds the scan for the instruction set it is
// compiled for. Everything here has internal linkage, so that no unit uses a copy of a
// function another unit compiled for a wider set.

#include "history/LinePrefilter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tallio::prefilter {

// The scan built for AVX2 and carry-less multiplication (its own translation unit,
// compiled for them); only called on a processor that runs them.
bool scanUnusedObjectAvx2(std::string_view text);

namespace {

// What every block needs; white space and the bytes that may follow a backslash are
// classified only for the blocks that need them (most blocks of a log lie inside long texts
// and have no skeleton, many have no escape).
struct BlockMasks {
    uint64_t quote = 0;
    uint64_t backslash = 0;
    uint64_t control = 0;
};

constexpr uint64_t kEvenBits = 0x5555555555555555ULL;

inline bool isPlainEscape(unsigned char c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

inline bool isScalarByte(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || c == 't' || c == 'r' ||
           c == 'u' || c == 'f' || c == 'a' || c == 'l' || c == 's' || c == 'n';
}

inline bool isUsedWord(std::string_view token) {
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
inline bool isPlainScalar(std::string_view token) {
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

template <typename Blocks>
bool scanUnusedObjectWith(std::string_view text) {
    SkeletonGrammar grammar;
    uint64_t escapedCarry = 0;   // the next block's first byte is escaped
    uint64_t inStringCarry = 0;  // all ones while a string continues into the next block
    size_t stringStart = 0;
    bool inString = false;
    size_t skipUntil = 0;  // bytes of a scalar already read
    // Control bytes in texts and escapes of bytes that no escape names, of every block so far:
    // looked at once the line is read, so that a block needs no branch for them.
    uint64_t refused = 0;
    alignas(64) char tail[64];
    for (size_t blockStart = 0; blockStart < text.size(); blockStart += 64) {
        const size_t length = std::min<size_t>(64, text.size() - blockStart);
        const char* block = text.data() + blockStart;
        if (length < 64) {
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, block, length);
            block = tail;
        }
        const BlockMasks m = Blocks::classify(block);

        // The bytes escaped by an odd run of backslashes (simdjson's method).
        const uint64_t backslash = m.backslash & ~escapedCarry;
        const uint64_t followsEscape = backslash << 1 | escapedCarry;
        const uint64_t oddStarts = backslash & ~kEvenBits & ~followsEscape;
        uint64_t evenRunEnds = 0;
        const bool carries = __builtin_add_overflow(oddStarts, backslash, &evenRunEnds);
        const uint64_t escaped = ((kEvenBits ^ (evenRunEnds << 1)) & followsEscape);
        escapedCarry = carries ? 1 : 0;

        const uint64_t quotes = m.quote & ~escaped;
        // Opening quote to closing quote, exclusive.
        const uint64_t strings = Blocks::prefixXor(quotes) ^ inStringCarry;
        inStringCarry = static_cast<uint64_t>(static_cast<int64_t>(strings) >> 63);
        refused |= (m.control & strings) | (escaped & ~Blocks::escapable(block));

        // The skeleton: every byte outside strings that is not white space, and the quotes.
        uint64_t outside = ~strings & ~quotes;
        if (length < 64) outside &= (uint64_t{1} << length) - 1;
        if (outside == 0 && quotes == 0) continue;  // the block lies inside one text
        // The padding after a short tail is blanks, so it holds no quote.
        uint64_t tokens = (outside & ~Blocks::whitespace(block)) | quotes;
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
    return refused == 0 && !inString && inStringCarry == 0 && grammar.complete();
}

}  // namespace
}  // namespace tallio::prefilter
