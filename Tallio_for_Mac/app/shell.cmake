# The application delegate that builds the object graph and starts the state, and the
# adapter that shows the state to the panel.
tallio_component(app shell
  SOURCES CompanionAppDelegate.cpp CompanionStateAdapter.cpp CompanionStateAdapter.h
  LINK tallio_app_state tallio_panel_state_source tallio_platform_defaults tallio_sync_values Qt6::Core)
# moc stumbles over <compare> (pulled in by the model's Date) unless Qt's own headers come
# first.
set_target_properties(tallio_app_shell PROPERTIES AUTOMOC ON AUTOMOC_MOC_OPTIONS "--include;QtCore/QObject")
