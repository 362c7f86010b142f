tallio_test(tallio_platform_defaults_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UserDefaultsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SettingsFileTextTest.cpp
  LINK tallio_platform_defaults Qt6::Core)
