tallio_test(tallio_history_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HistorySchemaTest.cpp ${CMAKE_CURRENT_LIST_DIR}/HistoryStoreTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SQLiteMemoryTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HistoryTestSupport.cpp
  LINK tallio_history_store Qt6::Core)
