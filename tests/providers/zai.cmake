tallio_test(tallio_providers_zai_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZaiUsageClientTest.cpp
  LINK tallio_providers_zai tallio_providers_test_support)
