# A loopback HTTP(S) server and an await helper, shared by the provider clients' tests.
add_library(tallio_providers_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/ProviderTestSupport.cpp)
target_include_directories(tallio_providers_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tallio_providers_test_support PUBLIC PkgConfig::HTTPLIB Qt6::Core Qt6::Network QCoro6::Core)
tallio_warnings(tallio_providers_test_support)

tallio_test(tallio_providers_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RequestStepTest.cpp
  LINK tallio_providers_core tallio_providers_test_support)
target_compile_definitions(tallio_providers_core_test
  PRIVATE TALLIO_PROVIDER_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
