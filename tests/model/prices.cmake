tallio_test(tallio_model_prices_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PricesTest.cpp
  LINK tallio_model_prices)
