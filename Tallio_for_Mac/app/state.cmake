# CompanionAppState: the observable state, start-up, the refresh cycle and its steps, the
# sharing switch and launch at login. Headless: Qt Core, Concurrent and Network, no Gui.
tallio_component(app state
  SOURCES CompanionAppState.cpp CompanionClock.cpp CompanionCloudService.cpp CompanionPipelineThread.cpp ClaudeCredentialResolver.cpp
          CompanionCloudPublisher.cpp
  LINK tallio_history_pipeline tallio_history_watcher tallio_history_import tallio_sync_values tallio_sync_service
       tallio_providers_dispatch tallio_app_credentials tallio_platform_log tallio_platform_autostart tallio_platform_timers
       tallio_platform_defaults tallio_history_sources Qt6::Core Qt6::Concurrent QCoro6::Core)
# moc stumbles over <compare> (pulled in by the model's Date) unless Qt's own headers come
# first.
set_target_properties(tallio_app_state PROPERTIES AUTOMOC ON AUTOMOC_MOC_OPTIONS "--include;QtCore/QObject")
