tallio_test(tallio_panel_formatting_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FormattingTest.cpp
  LINK tallio_panel_formatting Qt6::Core)
