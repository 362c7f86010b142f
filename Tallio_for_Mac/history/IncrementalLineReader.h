#pragma once

// Cuts the bytes of a JSON Lines file, from a start position to its current end, into
// lines, with bounded memory.
//
// Bytes are read in chunks; only a line feed (0x0A) ends a line, and a carriage return
// before it stays in the line. A line longer than the line limit is never collected: its
// bytes are dropped as they arrive and it is reported once, as oversized, when its line
// feed comes. Bytes after the last line feed are an unfinished line; they are not reported
// and the consumed position stays at their first byte, so a later read starts there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tallio {

class LineConsumer {
public:
    virtual ~LineConsumer() = default;

    // One complete line without its line feed. At least `IncrementalLineReader::linePadding`
    // bytes after the view are readable (their values are unspecified). `consumedPosition` is
    // the file position just after the line's line feed.
    virtual void line(std::string_view bytes, uint64_t consumedPosition) = 0;
    // A line longer than the limit, skipped unparsed; `consumedPosition` is after its line feed.
    virtual void oversizedLine(uint64_t consumedPosition) = 0;
};

class IncrementalLineReader final {
public:
    static constexpr size_t linePadding = 64;

    // `chunkBytes` per read; lines of more than `maximumLineBytes` (line feed not counted)
    // are oversized.
    IncrementalLineReader(size_t chunkBytes, size_t maximumLineBytes);
    ~IncrementalLineReader();
    IncrementalLineReader(const IncrementalLineReader&) = delete;
    IncrementalLineReader& operator=(const IncrementalLineReader&) = delete;

    // Reads the open file `fd` from `start` until a read returns nothing, handing every
    // complete line to `consumer` in file order. Returns the consumed position: just after
    // the last line feed seen, or `start` when there was none. Throws std::system_error when a
    // read fails; whatever the consumer throws passes through unchanged.
    uint64_t read(int fd, uint64_t start, LineConsumer& consumer);

private:
    size_t chunkBytes_;
    size_t maximumLineBytes_;
    std::unique_ptr<char[]> chunk_;  // chunkBytes_ + linePadding
    std::unique_ptr<char[]> line_;   // grows up to maximumLineBytes_ + linePadding
    size_t lineCapacity_ = 0;
};

}  // namespace tallio
