tallio_test(tallio_history_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HistorySchemaTest.cpp ${CMAKE_CURRENT_LIST_DIR}/HistoryStoreTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SQLiteMemoryTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HistoryTestSupport.cpp
  LINK tallio_history_store tallio_history_memory Qt6::Core)
