tallio_test(tallio_sync_values_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CloudSyncDaysTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CloudSyncValuesTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CloudSyncPersistenceTest.cpp
  LINK tallio_sync_values Qt6::Core)
