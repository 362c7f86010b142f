tallio_test(tallio_platform_instance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SingleInstanceLockTest.cpp
  LINK tallio_platform_instance)
