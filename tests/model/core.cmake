tallio_test(tallio_model_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CoreTest.cpp
  LINK tallio_model_core Qt6::Core)
