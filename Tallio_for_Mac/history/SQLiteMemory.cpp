#include "history/SQLiteMemory.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TALLIO_SQLITE_MEMORY_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLIO_SQLITE_MEMORY_CACHE 0
#endif
#endif
#ifndef TALLIO_SQLITE_MEMORY_CACHE
#define TALLIO_SQLITE_MEMORY_CACHE 1
#endif

namespace tallio {
namespace {

// Every block starts with a header that tells its size class and usable size, so a block can
// be freed or resized on any thread. 16 bytes keep the usable part aligned as malloc's is.
struct BlockHeader {
    uint32_t sizeClass;
    uint32_t unused;
    uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16);

constexpr uint32_t kLargeBlock = 0xFFFFFFFFu;
// Classes: multiples of 32 bytes up to 1 KiB, then sixteen steps per doubling up to 64 KiB.
// A cached 16 KiB database page with SQLite's bookkeeping (some 16.4 KiB) then wastes 3%
// instead of 9%, a difference that grows with the page cache.
constexpr size_t kSmallClasses = 32;
constexpr size_t kSmallStep = 32;
constexpr size_t kSmallLimit = kSmallClasses * kSmallStep;  // 1 KiB
constexpr size_t kStepsPerDoubling = 16;
constexpr int kFirstDoubling = 10;  // 1 KiB
constexpr int kLastDoubling = 15;   // up to 64 KiB
constexpr size_t kClasses = kSmallClasses + kStepsPerDoubling * (kLastDoubling - kFirstDoubling + 1);
constexpr size_t kLargestClassed = size_t{1} << (kLastDoubling + 1);  // 64 KiB
constexpr size_t kThreadCacheBytes = size_t{1} << 20;

size_t classOf(size_t n) {
    if (n <= kSmallLimit) return n == 0 ? 0 : (n + kSmallStep - 1) / kSmallStep - 1;
    // 2^b < n <= 2^(b+1)
    const int b = 63 - __builtin_clzll(static_cast<unsigned long long>(n - 1));
    const size_t base = size_t{1} << b;
    const size_t step = base / kStepsPerDoubling;
    const size_t k = (n - base + step - 1) / step;  // 1 ... kStepsPerDoubling
    return kSmallClasses + static_cast<size_t>(b - kFirstDoubling) * kStepsPerDoubling + (k - 1);
}

size_t classSize(size_t sizeClass) {
    if (sizeClass < kSmallClasses) return (sizeClass + 1) * kSmallStep;
    const size_t doubling = (sizeClass - kSmallClasses) / kStepsPerDoubling;
    const size_t k = (sizeClass - kSmallClasses) % kStepsPerDoubling + 1;
    const size_t base = size_t{1} << (kFirstDoubling + doubling);
    return base + k * (base / kStepsPerDoubling);
}

BlockHeader* headerOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - sizeof(BlockHeader));
}

void* userPart(BlockHeader* header) { return reinterpret_cast<unsigned char*>(header) + sizeof(BlockHeader); }

#if TALLIO_SQLITE_MEMORY_CACHE
struct FreeBlock {
    FreeBlock* next;
};

// Freed blocks of one thread, by class. Once the thread's cache has been torn down (a block
// freed while the thread ends), blocks go straight back to malloc.
struct ThreadCache {
    std::array<FreeBlock*, kClasses> heads{};
    size_t bytes = 0;
    ~ThreadCache();
};

thread_local bool threadCacheGone = false;
thread_local ThreadCache threadCache;

ThreadCache::~ThreadCache() {
    threadCacheGone = true;
    for (FreeBlock*& head : heads) {
        while (head != nullptr) {
            FreeBlock* next = head->next;
            std::free(headerOf(head));
            head = next;
        }
    }
    bytes = 0;
}
#endif

void* allocateClassed(size_t sizeClass) {
#if TALLIO_SQLITE_MEMORY_CACHE
    if (!threadCacheGone) {
        ThreadCache& cache = threadCache;
        if (FreeBlock* block = cache.heads[sizeClass]) {
            cache.heads[sizeClass] = block->next;
            cache.bytes -= classSize(sizeClass);
            return block;
        }
    }
#endif
    const size_t size = classSize(sizeClass);
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) return nullptr;
    header->sizeClass = static_cast<uint32_t>(sizeClass);
    header->unused = 0;
    header->size = size;
    return userPart(header);
}

void* allocateLarge(size_t n) {
    const size_t size = (n + 7) & ~size_t{7};
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) return nullptr;
    header->sizeClass = kLargeBlock;
    header->unused = 0;
    header->size = size;
    return userPart(header);
}

void* memoryMalloc(int requested) {
    const size_t n = requested > 0 ? static_cast<size_t>(requested) : 1;
    return n <= kLargestClassed ? allocateClassed(classOf(n)) : allocateLarge(n);
}

void memoryFree(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = headerOf(block);
#if TALLIO_SQLITE_MEMORY_CACHE
    if (header->sizeClass != kLargeBlock && !threadCacheGone) {
        ThreadCache& cache = threadCache;
        if (cache.bytes + header->size <= kThreadCacheBytes) {
            auto* freed = static_cast<FreeBlock*>(block);
            freed->next = cache.heads[header->sizeClass];
            cache.heads[header->sizeClass] = freed;
            cache.bytes += header->size;
            return;
        }
    }
#endif
    std::free(header);
}

int memorySize(void* block) { return block == nullptr ? 0 : static_cast<int>(headerOf(block)->size); }

void* memoryRealloc(void* block, int requested) {
    if (block == nullptr) return memoryMalloc(requested);
    const size_t n = requested > 0 ? static_cast<size_t>(requested) : 1;
    BlockHeader* header = headerOf(block);
    if (header->sizeClass != kLargeBlock) {
        if (n <= kLargestClassed && classOf(n) == header->sizeClass) return block;
    } else if (n > kLargestClassed) {
        const size_t size = (n + 7) & ~size_t{7};
        auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size));
        if (moved == nullptr) return nullptr;
        moved->size = size;
        return userPart(moved);
    }
    void* copy = memoryMalloc(requested);
    if (copy == nullptr) return nullptr;  // the old block stays valid, as realloc's does
    std::memcpy(copy, block, std::min<size_t>(n, header->size));
    memoryFree(block);
    return copy;
}

int memoryRoundup(int requested) {
    const size_t n = requested > 0 ? static_cast<size_t>(requested) : 1;
    if (n <= kLargestClassed) return static_cast<int>(classSize(classOf(n)));
    return static_cast<int>((n + 7) & ~size_t{7});
}

int memoryInit(void*) { return SQLITE_OK; }
void memoryShutdown(void*) {}

const sqlite3_mem_methods kMethods = {
    memoryMalloc, memoryFree, memoryRealloc, memorySize, memoryRoundup, memoryInit, memoryShutdown, nullptr,
};

}  // namespace

const sqlite3_mem_methods& sqliteMemoryMethods() { return kMethods; }

bool installSQLiteMemory() {
    // Refused when SQLite was already in use: it keeps its own allocator.
    static const bool installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) == SQLITE_OK;
    return installed;
}

}  // namespace tallio
