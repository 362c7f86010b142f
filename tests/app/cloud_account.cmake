tallio_test(tallio_app_cloud_account_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CloudAccountCommandTest.cpp
  LINK tallio_app_cloud_account tallio_cloud_test_support PkgConfig::LIBSECRET)
# The real executable, without a display, in a private Secret Service.
target_compile_definitions(tallio_app_cloud_account_test PRIVATE TALLIO_APP="$<TARGET_FILE:tallio-companion>")
add_dependencies(tallio_app_cloud_account_test tallio-companion)
add_test(NAME tallio_app_cloud_account_executable_test
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-secret-service keyring
                 $<TARGET_FILE:tallio_app_cloud_account_test> --gtest_filter=CompanionExecutable.*)
set_tests_properties(tallio_app_cloud_account_executable_test PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 300 ENVIRONMENT "LC_ALL=C.UTF-8")
