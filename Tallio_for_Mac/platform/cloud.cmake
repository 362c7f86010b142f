# The cloud layer: records and errors of the private cloud database, the container's HTTPS
# web-services protocol (the web-auth token in the Secret Service), the container with the
# protocol's sign-in (its loopback callback) and the sync engine.
tallio_component(platform cloud
  SOURCES CloudRecords.cpp CloudWebService.cpp SecretServiceTokenStore.cpp CloudSignIn.cpp CloudSyncEngine.cpp
  LINK tallio_model_core tallio_platform_defaults Qt6::Core Qt6::Network QCoro6::Core QCoro6::Network
       PRIVATE tallio_platform_keyring tallio_platform_files)
