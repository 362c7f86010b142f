# The sync service: bounded passes over the cloud layer's sync engine, the zone and its
# records, engine events, the merge of fetched records and the handling of failed changes.
tallio_component(sync service
  SOURCES CloudSyncService.cpp
  LINK tallio_sync_values tallio_platform_cloud QCoro6::Core Qt6::Core)
