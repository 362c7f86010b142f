tallio_test(tallio_history_import_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImportCheckpointTest.cpp ${CMAKE_CURRENT_LIST_DIR}/LineReaderTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OrderedWorkPoolTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ImportServiceTest.cpp ${CMAKE_CURRENT_LIST_DIR}/HistoryTestSupport.cpp
  LINK tallio_history_import tallio_history_sources tallio_platform_defaults SQLiteCpp Qt6::Core)
