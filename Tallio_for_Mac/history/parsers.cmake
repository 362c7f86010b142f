# The Claude Code and Codex session log parsers and the record dispatch of a line or a
# whole document (simdjson on the hot path).
tallio_component(history parsers
  SOURCES SessionLogRecords.cpp SessionLogParsers.cpp
  LINK tallio_history_events simdjson::simdjson PRIVATE Qt6::Core)
