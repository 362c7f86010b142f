#include "history/IncrementalLineReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tallio {

IncrementalLineReader::IncrementalLineReader(size_t chunkBytes, size_t maximumLineBytes)
    : chunkBytes_(std::max<size_t>(chunkBytes, 1)),
      maximumLineBytes_(maximumLineBytes),
      chunk_(new char[chunkBytes_ + linePadding]),
      line_(new char[std::min(chunkBytes_, maximumLineBytes_) + linePadding]),
      lineCapacity_(std::min(chunkBytes_, maximumLineBytes_)) {}

IncrementalLineReader::~IncrementalLineReader() = default;

uint64_t IncrementalLineReader::read(int fd, uint64_t start, LineConsumer& consumer) {
    uint64_t readPosition = start;
    uint64_t consumed = start;
    size_t lineLength = 0;  // bytes of the unfinished line kept in line_
    bool discarding = false;

    auto appendToLine = [&](const char* bytes, size_t length) {
        // Callers keep lineLength + length within maximumLineBytes_.
        if (lineLength + length > lineCapacity_) {
            const size_t capacity = std::min(maximumLineBytes_, std::max(lineLength + length, lineCapacity_ * 2));
            std::unique_ptr<char[]> grown(new char[capacity + linePadding]);
            std::memcpy(grown.get(), line_.get(), lineLength);
            line_ = std::move(grown);
            lineCapacity_ = capacity;
        }
        std::memcpy(line_.get() + lineLength, bytes, length);
        lineLength += length;
    };

    for (;;) {
        const ssize_t got = ::pread(fd, chunk_.get(), chunkBytes_, static_cast<off_t>(readPosition));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot read the log file");
        }
        if (got == 0) break;
        const uint64_t chunkStart = readPosition;
        readPosition += static_cast<uint64_t>(got);
        const char* const begin = chunk_.get();
        const char* const end = begin + got;

        const char* lineStart = begin;
        while (const char* feed = static_cast<const char*>(std::memchr(lineStart, '\n', end - lineStart))) {
            const size_t fragment = static_cast<size_t>(feed - lineStart);
            const bool oversized = discarding || lineLength + fragment > maximumLineBytes_;
            consumed = chunkStart + static_cast<uint64_t>(feed - begin) + 1;
            if (oversized) {
                lineLength = 0;
                consumer.oversizedLine(consumed);
            } else if (lineLength == 0) {
                // The whole line lies in the chunk, and the chunk's padding or the next
                // line's bytes follow it: no copy needed.
                consumer.line(std::string_view(lineStart, fragment), consumed);
            } else {
                appendToLine(lineStart, fragment);
                consumer.line(std::string_view(line_.get(), lineLength), consumed);
                lineLength = 0;
            }
            discarding = false;
            lineStart = feed + 1;
        }

        const size_t tail = static_cast<size_t>(end - lineStart);
        if (discarding) continue;
        if (lineLength + tail > maximumLineBytes_) {
            lineLength = 0;
            discarding = true;
        } else {
            appendToLine(lineStart, tail);
        }
    }
    return consumed;
}

}  // namespace tallio
