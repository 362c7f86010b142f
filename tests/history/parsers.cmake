tallio_test(tallio_history_parsers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EventsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ParsersTest.cpp
  LINK tallio_history_parsers)
