# The log import: line reader, run totals, log folders and the import service.
tallio_component(history import
  SOURCES IncrementalLineReader.cpp UsageLogImportResult.cpp CompanionLogSource.cpp UsageLogImportService.cpp
  LINK tallio_history_checkpoints tallio_history_parsers tallio_history_store tallio_model_formatting)
