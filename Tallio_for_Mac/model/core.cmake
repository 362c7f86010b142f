# Time, calendar, identifiers, SHA-256 and the strict JSON coding every record uses.
tallio_component(model core
  SOURCES Date.cpp Calendar.cpp UUID.cpp Coding.cpp UsageProviderKind.cpp ErrorText.cpp Sha256.cpp
  LINK nlohmann_json::nlohmann_json PRIVATE Qt6::Core OpenSSL::Crypto)
