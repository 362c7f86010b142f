#include "history/ProcessMemory.h"
#include "history/SQLiteMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tallio {
namespace {

const sqlite3_mem_methods& methods() { return sqliteMemoryMethods(); }

// Fills a block with bytes derived from a tag, so a block that another allocation overlaps
// or that a resize failed to copy shows up as a changed byte.
void fill(void* block, int size, uint8_t tag) {
    auto* bytes = static_cast<uint8_t*>(block);
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(tag + i * 7);
}

bool holds(const void* block, int size, uint8_t tag) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (int i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<uint8_t>(tag + i * 7)) return false;
    }
    return true;
}

TEST(SQLiteMemoryTest, BlocksHoldTheirRoundedSize) {
    // Around each class edge: the small classes, the stepped classes, and blocks past them.
    const std::vector<std::pair<int, int>> cases = {
        {0, 32},        {1, 32},        {32, 32},       {33, 64},       {1000, 1024},       {1024, 1024},
        {1025, 1088},   {1088, 1088},   {1089, 1152},   {2048, 2048},   {2049, 2176},       {8420, 8704},
        {40000, 40960}, {65535, 65536}, {65536, 65536}, {65537, 65544}, {1 << 20, 1 << 20},
    };
    for (const auto& [requested, rounded] : cases) {
        SCOPED_TRACE(requested);
        EXPECT_EQ(methods().xRoundup(requested), rounded);
        void* block = methods().xMalloc(requested);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(methods().xSize(block), rounded);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        fill(block, rounded, 3);
        EXPECT_TRUE(holds(block, rounded, 3));
        methods().xFree(block);
    }
    methods().xFree(nullptr);
    EXPECT_EQ(methods().xSize(nullptr), 0);
}

TEST(SQLiteMemoryTest, ReallocationKeepsTheBytes) {
    // Growing and shrinking within a class, across classes, into and out of large blocks.
    const std::vector<std::pair<int, int>> cases = {
        {10, 20},       {20, 10},         {100, 900},      {900, 100},  {1000, 5000},
        {5000, 200000}, {200000, 300000}, {300000, 70000}, {70000, 64}, {64, 1 << 20},
    };
    for (const auto& [from, to] : cases) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        void* block = methods().xMalloc(from);
        ASSERT_NE(block, nullptr);
        fill(block, from, 11);
        void* resized = methods().xRealloc(block, to);
        ASSERT_NE(resized, nullptr);
        EXPECT_GE(methods().xSize(resized), to);
        EXPECT_TRUE(holds(resized, std::min(from, to), 11));
        fill(resized, methods().xSize(resized), 12);
        methods().xFree(resized);
    }
    void* fresh = methods().xRealloc(nullptr, 48);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(methods().xSize(fresh), 64);
    methods().xFree(fresh);
}

TEST(SQLiteMemoryTest, ReusedBlocksNeverOverlap) {
    // Live blocks of many sizes, every other one freed and its memory reused by new blocks of
    // other sizes: no live block may change, here or after blocks are freed on a thread that
    // then ends (its cache is torn down with it).
    struct Live {
        void* block;
        int size;
        uint8_t tag;
    };
    std::vector<Live> live;
    const std::vector<int> sizes = {8, 40, 200, 1024, 1100, 3000, 9000, 40000, 65536, 70000};
    uint8_t tag = 0;
    for (int round = 0; round < 40; ++round) {
        for (int size : sizes) {
            void* block = methods().xMalloc(size);
            ASSERT_NE(block, nullptr);
            fill(block, size, ++tag);
            live.push_back({block, size, tag});
        }
    }
    std::vector<Live> kept;
    std::vector<Live> toFreeElsewhere;
    for (size_t i = 0; i < live.size(); ++i) {
        if (i % 2 == 0) {
            methods().xFree(live[i].block);
        } else if (i % 3 == 0) {
            toFreeElsewhere.push_back(live[i]);
        } else {
            kept.push_back(live[i]);
        }
    }
    std::thread other([&] {
        // Blocks of this thread and of the first one, freed here and cached until it ends.
        std::vector<void*> own;
        for (int size : sizes) own.push_back(methods().xMalloc(size));
        for (const Live& entry : toFreeElsewhere) methods().xFree(entry.block);
        for (void* block : own) methods().xFree(block);
    });
    other.join();
    for (int round = 0; round < 40; ++round) {
        for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
            void* block = methods().xMalloc(*it);
            ASSERT_NE(block, nullptr);
            fill(block, *it, ++tag);
            kept.push_back({block, *it, tag});
        }
    }
    for (const Live& entry : kept) {
        EXPECT_TRUE(holds(entry.block, entry.size, entry.tag)) << "a block of " << entry.size << " bytes changed";
        methods().xFree(entry.block);
    }
}

TEST(ProcessMemoryTest, SQLiteAllocatesThroughSQLiteMemoryBeforeAnyStoreOpens) {
    // The test main sets the process's memory as the application's main does, before anything
    // uses SQLite; ctest runs this case in a process of its own, where no store was opened.
    void* block = sqlite3_malloc(1025);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(sqlite3_msize(block), 1088);  // SQLiteMemory's class for 1,025 bytes
    sqlite3_free(block);
    EXPECT_TRUE(configureProcessMemory());
}

}  // namespace
}  // namespace tallio
