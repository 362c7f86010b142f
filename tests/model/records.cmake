tallio_test(tallio_model_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordsTest.cpp
  LINK tallio_model_records)
