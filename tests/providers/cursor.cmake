tallio_test(tallio_providers_cursor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CursorClientTest.cpp
  LINK tallio_providers_cursor tallio_providers_test_support)
