#include "history/IncrementalLineReader.h"

#include "support/TestSupport.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace tallio {
namespace {

// Records what the reader hands over; "!" stands for an oversized line. It touches the
// promised padding after each line so the address sanitizer catches a short buffer.
class RecordingConsumer final : public LineConsumer {
public:
    void line(std::string_view bytes, uint64_t consumedPosition) override {
        volatile char sink = 0;
        for (size_t i = 0; i < IncrementalLineReader::linePadding; ++i) sink = sink + bytes.data()[bytes.size() + i];
        lines.emplace_back(bytes);
        positions.push_back(consumedPosition);
        if (afterLine) afterLine();
    }
    void oversizedLine(uint64_t consumedPosition) override {
        lines.emplace_back("!");
        positions.push_back(consumedPosition);
    }

    std::vector<std::string> lines;
    std::vector<uint64_t> positions;
    std::function<void()> afterLine;
};

struct ReadResult {
    std::vector<std::string> lines;
    std::vector<uint64_t> positions;
    uint64_t consumed;
};

ReadResult readAll(const std::filesystem::path& file, size_t chunk, size_t maxLine, uint64_t start = 0,
                   std::function<void()> afterLine = {}) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    RecordingConsumer consumer;
    consumer.afterLine = std::move(afterLine);
    IncrementalLineReader reader(chunk, maxLine);
    const uint64_t consumed = reader.read(fd, start, consumer);
    ::close(fd);
    return {consumer.lines, consumer.positions, consumed};
}

struct Case {
    const char* name;
    std::string contents;
    size_t chunk;
    uint64_t start;
    std::vector<std::string> lines;
    std::vector<uint64_t> positions;
    uint64_t consumed;
};

class LineReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(LineReaderTest, Lines) {
    const Case& c = GetParam();
    test::TempDir dir;
    test::writeFile(dir / "log.jsonl", c.contents);
    const auto result = readAll(dir / "log.jsonl", c.chunk, 8, c.start);
    EXPECT_EQ(result.lines, c.lines);
    EXPECT_EQ(result.positions, c.positions);
    EXPECT_EQ(result.consumed, c.consumed);
}

// Lines of at most 8 bytes are read; chunk sizes put the boundaries everywhere.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderTest,
    ::testing::Values(
        Case{"UnterminatedLastLineIsLeft", "a\nbb\nccc\ndddd", 1024, 0, {"a", "bb", "ccc"}, {2, 5, 9}, 9},
        Case{"SameInTinyChunks", "a\nbb\nccc\ndddd", 1, 0, {"a", "bb", "ccc"}, {2, 5, 9}, 9},
        Case{"StartsAtTheOffset", "a\nbb\nccc\n", 3, 2, {"bb", "ccc"}, {5, 9}, 9},
        Case{"EmptyFile", "", 4, 0, {}, {}, 0}, Case{"NothingAfterTheOffset", "a\n", 4, 2, {}, {}, 2},
        Case{"EmptyLinesAndCarriageReturnsStay", "\n\r\nab\r\n", 4, 0, {"", "\r", "ab\r"}, {1, 3, 7}, 7},
        Case{"CarriageReturnAndFeedInTwoChunks", "abc\r\nx\n", 4, 0, {"abc\r", "x"}, {5, 7}, 7},
        Case{"LineOfExactlyTheLimit", "12345678\nz\n", 3, 0, {"12345678", "z"}, {9, 11}, 11},
        Case{"OneByteOverTheLimitIsOversized", "123456789\nz\n", 3, 0, {"!", "z"}, {10, 12}, 12},
        Case{"OverTheLimitInOneChunk", "123456789\nz\n", 64, 0, {"!", "z"}, {10, 12}, 12},
        Case{"LongLineOverManyChunksCountsOnce", std::string(40, 'x') + "\nz\n", 3, 0, {"!", "z"}, {41, 43}, 43},
        Case{"LongUnterminatedLineIsNeitherCountedNorConsumed", "a\n" + std::string(40, 'x'), 5, 0, {"a"}, {2}, 2},
        Case{"LineAfterAnOversizedOneIsWhole",
             std::string(12, 'x') + "\n12345678\n",
             5,
             0,
             {"!", "12345678"},
             {13, 22},
             22}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(LineReaderAppendTest, BytesAppendedDuringTheReadAreRead) {
    test::TempDir dir;
    const auto file = dir / "log.jsonl";
    test::writeFile(file, "first\n");
    bool appended = false;
    const auto result = readAll(file, 4, 64, 0, [&] {
        if (!appended) test::appendFile(file, "second\nthird");
        appended = true;
    });
    EXPECT_EQ(result.lines, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(result.consumed, 13u);
}

TEST(LineReaderAppendTest, ReadFailureIsThrown) {
    test::TempDir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    RecordingConsumer consumer;
    IncrementalLineReader reader(16, 16);
    EXPECT_THROW(reader.read(fd, 0, consumer), std::system_error);
    ::close(fd);
}

}  // namespace
}  // namespace tallio
