tallio_test(tallio_platform_log_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemLogTest.cpp
  LINK tallio_platform_log)
