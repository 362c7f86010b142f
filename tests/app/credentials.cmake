tallio_test(tallio_app_credentials_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CLICredentialsTest.cpp
  LINK tallio_app_credentials)

# The keyring read meets a real Secret Service: the wrapper starts a private session bus
# with gnome-keyring (or deliberately none) around the test executable, once per setting.
add_executable(tallio_app_keychain_test ${CMAKE_CURRENT_LIST_DIR}/ClaudeKeychainTest.cpp)
target_link_libraries(tallio_app_keychain_test PRIVATE tallio_app_credentials PkgConfig::LIBSECRET
  tallio_test_support tallio_test_main GTest::gmock)
tallio_warnings(tallio_app_keychain_test)
# Each setting: the test's name, the wrapper's mode, the case. On the bare bus of
# `silent-service` the case itself owns the Secret Service name and never answers.
foreach(_setting keyring:keyring:ReadsTheItemFromTheKeyring bare-bus:bare-bus:NoSecretServiceMeansNoItem
                 no-bus:no-bus:NoSecretServiceMeansNoItem
                 silent-service:bare-bus:ASecretServiceThatNeverAnswersMeansNoItemAndTheThreadRunsOn)
  string(REPLACE ":" ";" _setting ${_setting})
  list(GET _setting 0 _name)
  list(GET _setting 1 _mode)
  list(GET _setting 2 _case)
  add_test(NAME tallio_app_keychain_${_name}_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-secret-service ${_mode}
                   $<TARGET_FILE:tallio_app_keychain_test> --gtest_filter=ClaudeKeychainTest.${_case})
  set_tests_properties(tallio_app_keychain_${_name}_test PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
endforeach()
