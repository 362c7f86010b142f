add_library(tallio_app_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/AppTestSupport.cpp)
target_link_libraries(tallio_app_test_support PUBLIC tallio_app_state tallio_test_support PRIVATE SQLiteCpp)
tallio_warnings(tallio_app_test_support)

tallio_test(tallio_app_state_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CompanionAppStateTest.cpp
  LINK tallio_app_state tallio_app_test_support)

tallio_test(tallio_app_accounts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AccountsStepTest.cpp
  LINK tallio_app_state tallio_app_test_support tallio_providers_test_support)

tallio_test(tallio_app_sharing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SharingTest.cpp
  LINK tallio_app_state tallio_app_test_support tallio_providers_test_support tallio_cloud_test_support)
