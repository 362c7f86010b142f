tallio_test(tallio_app_cloud_account_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CloudAccountCommandTest.cpp
  LINK tallio_app_cloud_account tallio_cloud_test_support)
