# Cloud sync's value records and reconciling rules, logical days and the sync window, and
# the sync settings kept in the settings store.
tallio_component(sync values
  SOURCES CloudSyncLogicalDay.cpp CloudSyncValues.cpp CloudSyncPersistence.cpp
  HEADERS CloudSyncStatus.h
  LINK tallio_model_core tallio_model_records tallio_platform_defaults PRIVATE Qt6::Core)
