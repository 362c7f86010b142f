add_library(tallio_app_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/AppTestSupport.cpp)
target_link_libraries(tallio_app_test_support PUBLIC tallio_app_state tallio_test_support PRIVATE SQLiteCpp)
tallio_warnings(tallio_app_test_support)

tallio_test(tallio_app_state_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CompanionAppStateTest.cpp ${PROJECT_SOURCE_DIR}/tests/history/HistoryTestSupport.cpp
  LINK tallio_app_state tallio_app_test_support)
# Quitting during an import is tried on a generated log tree.
target_compile_definitions(tallio_app_state_test PRIVATE TALLIO_LOG_TREE="$<TARGET_FILE:tallio-log-tree>")
add_dependencies(tallio_app_state_test tallio-log-tree)

tallio_test(tallio_app_accounts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AccountsStepTest.cpp
  LINK tallio_app_state tallio_app_test_support tallio_providers_test_support)

tallio_test(tallio_app_sharing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SharingTest.cpp
  LINK tallio_app_state tallio_app_test_support tallio_providers_test_support tallio_cloud_test_support)
