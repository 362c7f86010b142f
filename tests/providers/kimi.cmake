tallio_test(tallio_providers_kimi_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KimiUsageClientTest.cpp
  LINK tallio_providers_kimi tallio_providers_test_support)
