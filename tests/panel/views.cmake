tallio_test(tallio_panel_views_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PanelViewsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PanelTestMain.cpp
  LINK tallio_panel_views tallio_history_memory Qt6::Test
  OWN_MAIN)
