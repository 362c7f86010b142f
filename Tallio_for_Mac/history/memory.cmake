# The process's memory settings: SQLite's allocator and glibc's thresholds, set once by each
# program's main through configureProcessMemory().
tallio_component(history memory
  SOURCES SQLiteMemory.cpp ProcessMemory.cpp
  LINK SQLite::SQLite3)
