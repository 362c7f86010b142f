tallio_test(tallio_providers_dispatch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DispatchTest.cpp
  LINK tallio_providers_dispatch tallio_providers_test_support)
