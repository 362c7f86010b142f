#pragma once

#include <sqlite3.h>

namespace tallio {

// SQLite's memory allocator for this process. An import makes and frees millions of small
// blocks (page-cache entries, statement registers, record buffers) on the writer thread;
// these come from a per-thread cache of freed blocks in fixed size classes instead of the
// general allocator, whose locking and splitting of free blocks took a large share of the
// store's time (the figure is in bench/NOTES.md). Each thread keeps at most 1 MiB of freed
// blocks; larger blocks, and what the cache does not keep, go back to the general allocator.
const sqlite3_mem_methods& sqliteMemoryMethods();

// Makes `sqliteMemoryMethods()` SQLite's allocator, and returns whether it is. Only takes
// effect before SQLite is first used in the process; later calls, and calls after it was
// refused, change nothing. A program calls it through configureProcessMemory().
bool installSQLiteMemory();

}  // namespace tallio
