# The Claude Code and Codex session log parsers and the record dispatch of a line or a
# whole document (simdjson on the hot path), with the byte prefilter that passes over the
# lines no parser uses; its AVX2 scan is compiled for AVX2 and chosen at run time.
tallio_component(history parsers
  SOURCES SessionLogRecords.cpp SessionLogParsers.cpp LinePrefilter.cpp LinePrefilterAvx2.cpp
  HEADERS LinePrefilterScan.h
  LINK tallio_history_events simdjson::simdjson PRIVATE Qt6::Core)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(LinePrefilterAvx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mpclmul")
endif()
