tallio_test(tallio_model_formatting_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FormattingTest.cpp
  LINK tallio_model_formatting Qt6::Core)
