# The loopback server of the container's web protocol, shared with the sync service's tests.
add_library(tallio_cloud_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/CloudTestServer.cpp)
target_include_directories(tallio_cloud_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tallio_cloud_test_support PUBLIC tallio_platform_cloud PkgConfig::HTTPLIB Qt6::Core QCoro6::Core)
tallio_warnings(tallio_cloud_test_support)

tallio_test(tallio_platform_cloud_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CloudSyncEngineTest.cpp
  LINK tallio_platform_cloud tallio_cloud_test_support)
