# The read interface of the companion state that every panel view depends on; the
# application adapts its state object to it, tests use a fake.
tallio_component(panel state_source
  SOURCES CompanionStateSource.cpp CompanionStateSource.h
  LINK tallio_panel_dashboard tallio_model_records tallio_history_sources tallio_sync_values Qt6::Core)
set_target_properties(tallio_panel_state_source PROPERTIES AUTOMOC ON)
