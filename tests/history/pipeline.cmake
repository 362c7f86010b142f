tallio_test(tallio_history_pipeline_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PipelineTest.cpp ${CMAKE_CURRENT_LIST_DIR}/HistoryTestSupport.cpp
  LINK tallio_history_pipeline tallio_platform_defaults SQLiteCpp Qt6::Core)
