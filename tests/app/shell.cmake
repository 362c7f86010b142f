# The real executable under Xvfb with a tray host; it builds the application and the log
# tree generator first and leaves its screenshots in build/artifacts/.
add_executable(tallio_app_end_to_end_test ${CMAKE_CURRENT_LIST_DIR}/ApplicationEndToEndTest.cpp)
target_link_libraries(tallio_app_end_to_end_test PRIVATE tallio_test_support tallio_test_main GTest::gmock
  Qt6::Gui SQLiteCpp)
target_compile_definitions(tallio_app_end_to_end_test PRIVATE
  TALLIO_APP="$<TARGET_FILE:tallio-companion>"
  TALLIO_LOG_TREE="$<TARGET_FILE:tallio-log-tree>"
  TALLIO_ARTIFACTS="${CMAKE_BINARY_DIR}/artifacts")
add_dependencies(tallio_app_end_to_end_test tallio-companion tallio-log-tree)
tallio_warnings(tallio_app_end_to_end_test)
add_test(NAME tallio_app_end_to_end_test
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-tray-display $<TARGET_FILE:tallio_app_end_to_end_test>
                 --gtest_filter=ApplicationEndToEndTest.*)
set_tests_properties(tallio_app_end_to_end_test PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE ENVIRONMENT "LC_ALL=C.UTF-8")
# The same executable without any display in its environment; the test's own display is
# the one it names on the command line where a case does.
add_test(NAME tallio_app_without_display_test
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-tray-display $<TARGET_FILE:tallio_app_end_to_end_test>
                 --gtest_filter=ApplicationWithoutDisplay.*)
set_tests_properties(tallio_app_without_display_test PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 300 ENVIRONMENT "LC_ALL=C.UTF-8")

tallio_test(tallio_app_delegate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppDelegateTest.cpp
  LINK tallio_app_shell tallio_app_test_support)
