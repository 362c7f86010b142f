tallio_test(tallio_providers_codex_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CodexDocumentsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CodexUsageClientTest.cpp
  LINK tallio_providers_codex tallio_providers_test_support Qt6::Network)
