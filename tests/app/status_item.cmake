tallio_test(tallio_app_status_item_test OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StatusItemTest.cpp
  LINK tallio_app_status_item tallio_history_memory)
