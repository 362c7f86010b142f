tallio_test(tallio_app_placement_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PopupPlacementTest.cpp
  LINK tallio_app_placement)
