tallio_test(tallio_providers_openai_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OpenAIOrganizationTest.cpp
  LINK tallio_providers_openai tallio_providers_test_support)
