tallio_test(tallio_platform_autostart_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoginItemTest.cpp
  LINK tallio_platform_autostart)
