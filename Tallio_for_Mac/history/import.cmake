# The log import: line reader, run totals and the import service.
tallio_component(history import
  SOURCES IncrementalLineReader.cpp LogTreeWalk.cpp PooledImportRun.cpp UsageLogImportResult.cpp UsageLogImportService.cpp
  HEADERS HandedBackValues.h OrderedWorkPool.h
  LINK tallio_history_checkpoints tallio_history_parsers tallio_history_store tallio_model_formatting)
