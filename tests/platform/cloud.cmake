# The loopback server of the container's web protocol, shared with the sync service's tests.
add_library(tallio_cloud_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/CloudTestServer.cpp)
target_include_directories(tallio_cloud_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tallio_cloud_test_support PUBLIC tallio_platform_cloud PkgConfig::HTTPLIB Qt6::Core Qt6::Network QCoro6::Core)
tallio_warnings(tallio_cloud_test_support)

tallio_test(tallio_platform_cloud_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CloudSyncEngineTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CloudSignInTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CloudWebAuthTokenKeeperTest.cpp
  LINK tallio_platform_cloud tallio_cloud_test_support)

# The web-auth token against a real Secret Service: tests/app/with-secret-service starts a
# private session bus with gnome-keyring (or deliberately none) around the executable, once per
# setting. On the bare bus of `silent-service` the case itself owns the Secret Service name and
# never answers.
add_executable(tallio_platform_secret_test ${CMAKE_CURRENT_LIST_DIR}/SecretServiceTokenStoreTest.cpp)
target_link_libraries(tallio_platform_secret_test PRIVATE tallio_platform_cloud tallio_cloud_test_support
  PkgConfig::LIBSECRET tallio_test_support tallio_test_main GTest::gmock)
tallio_warnings(tallio_platform_secret_test)
foreach(_setting keyring:keyring:*.KeepsReplacesAndRemovesOneTokenPerContainer
                 keyring-locked:keyring:*.ALockedKeyringIsAFailureAndKeepsItsItem
                 keyring-beside-locked:keyring:*.OnlyTheDefaultKeyringCanMakeTheTokenLocked
                 bare-bus:bare-bus:*.WithoutASecretServiceEveryOperationFails
                 no-bus:no-bus:*.WithoutASecretServiceEveryOperationFails
                 silent-service:bare-bus:*.ASecretServiceThatNeverAnswersNeverHoldsTheEventLoop)
  string(REPLACE ":" ";" _setting ${_setting})
  list(GET _setting 0 _name)
  list(GET _setting 1 _mode)
  list(GET _setting 2 _case)
  add_test(NAME tallio_platform_secret_${_name}_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/../app/with-secret-service ${_mode}
                   $<TARGET_FILE:tallio_platform_secret_test> --gtest_filter=${_case})
  set_tests_properties(tallio_platform_secret_${_name}_test PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT ${TALLIO_TEST_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
endforeach()
