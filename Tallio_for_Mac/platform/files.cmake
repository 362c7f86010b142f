# Small files that must be regular files (settings, desktop entries): read without ever
# waiting on what stands at the path, replaced whole through a flushed temporary file.
tallio_component(platform files
  SOURCES RegularFile.cpp)
