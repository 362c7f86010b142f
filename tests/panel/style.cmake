tallio_test(tallio_panel_style_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StyleTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PanelTestMain.cpp
  LINK tallio_panel_style tallio_history_memory Qt6::Test
  OWN_MAIN)
