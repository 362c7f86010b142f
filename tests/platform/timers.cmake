tallio_test(tallio_platform_timers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TimersTest.cpp
  LINK tallio_platform_timers)
