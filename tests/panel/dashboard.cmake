tallio_test(tallio_panel_dashboard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DashboardTest.cpp
  LINK tallio_panel_dashboard)
