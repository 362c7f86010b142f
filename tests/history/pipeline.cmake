tallio_test(tallio_history_pipeline_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PipelineTest.cpp
  LINK tallio_history_pipeline tallio_platform_defaults SQLiteCpp)
