# The history database: schema and migrations, and the store of daily rows and imported events.
tallio_component(history store
  SOURCES HistoryStoreError.cpp HistoryValues.cpp HistorySchema.cpp HistoryRecords.cpp UsageHistoryStore.cpp
          HistoryFileLock.cpp BackgroundCheckpointer.cpp ExactSum.cpp DayTotals.cpp DayStarts.cpp DayEventsQuery.cpp
          HistoryStatements.cpp BatchTransaction.cpp ImportedEventBatch.cpp DamagedHistoryReader.cpp
          DamagedHistoryCarryOver.cpp
  HEADERS InsertedIdentifiers.h HistoryStoreMode.h HistoryStoreConnection.h SQLiteFileLayer.h
  LINK tallio_model_core tallio_model_records tallio_history_events SQLiteCpp nlohmann_json::nlohmann_json
  PRIVATE Qt6::Core)
