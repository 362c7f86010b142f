tallio_test(tallio_sync_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CloudSyncServiceTest.cpp
  LINK tallio_sync_service tallio_cloud_test_support)
