tallio_test(tallio_providers_grok_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GrokUsageClientTest.cpp
  LINK tallio_providers_grok tallio_providers_test_support)
