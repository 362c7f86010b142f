# Per-file import positions: checkpoints, their store over the user defaults, file snapshots.
tallio_component(history checkpoints
  SOURCES UsageLogImportCheckpoint.cpp
  LINK tallio_model_core tallio_platform_defaults PRIVATE Qt6::Core simdjson::simdjson)
