tallio_test(tallio_history_watcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogWatcherTest.cpp
  LINK tallio_history_watcher)
