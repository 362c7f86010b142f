# The owner of the local usage history: the store, the log importer and its checkpoints.
tallio_component(history pipeline
  SOURCES CompanionUsagePipeline.cpp
  LINK tallio_history_store tallio_history_import tallio_history_checkpoints
  PRIVATE Qt6::Core)
