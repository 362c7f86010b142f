tallio_test(tallio_providers_text_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProviderTextValuesTest.cpp
  LINK tallio_providers_text)
