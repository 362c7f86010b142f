# The loopback server of the container's web protocol, shared with the sync service's tests.
add_library(tallio_cloud_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/CloudTestServer.cpp)
target_include_directories(tallio_cloud_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tallio_cloud_test_support PUBLIC tallio_platform_cloud PkgConfig::HTTPLIB Qt6::Core Qt6::Network QCoro6::Core)
tallio_warnings(tallio_cloud_test_support)

tallio_test(tallio_platform_cloud_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CloudSyncEngineTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CloudSignInTest.cpp
  LINK tallio_platform_cloud tallio_cloud_test_support)

# The web-auth token against a real Secret Service: a private session bus and keyring.
add_executable(tallio_platform_secret_test ${CMAKE_CURRENT_LIST_DIR}/SecretServiceTokenStoreTest.cpp)
target_link_libraries(tallio_platform_secret_test PRIVATE tallio_platform_cloud tallio_test_support tallio_test_main
                                                          GTest::gmock)
tallio_warnings(tallio_platform_secret_test)
add_test(NAME tallio_platform_secret_test
         COMMAND dbus-run-session -- ${CMAKE_CURRENT_LIST_DIR}/with-secret-service.sh
                 $<TARGET_FILE:tallio_platform_secret_test>)
set_tests_properties(tallio_platform_secret_test PROPERTIES
  TIMEOUT ${TALLIO_TEST_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
