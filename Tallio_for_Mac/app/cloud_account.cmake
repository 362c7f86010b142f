# The executable's --sign-in-icloud and --sign-out-icloud commands over the production
# container (its sign-in with the loopback callback, the web-auth token in the Secret Service).
tallio_component(app cloud_account
  SOURCES CompanionCloudAccount.cpp
  LINK tallio_platform_cloud tallio_platform_defaults tallio_platform_log tallio_sync_service Qt6::Core QCoro6::Core)
