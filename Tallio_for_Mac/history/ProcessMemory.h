#pragma once

// The memory settings of the whole process that the history's code is built for: SQLite's
// allocator and glibc's thresholds for giving freed memory back. They belong to the process,
// not to a library: each program's main sets them once, first, before anything uses SQLite
// or starts a thread; the libraries only run under them.

namespace tallio {

// Makes SQLiteMemory SQLite's allocator (see SQLiteMemory.h) and fixes glibc's thresholds
// for returning freed memory to the system. Returns whether SQLite allocates through
// SQLiteMemory: false when SQLite was already in use and kept its own allocator. Later calls
// change nothing and return the same.
bool configureProcessMemory();

}  // namespace tallio
