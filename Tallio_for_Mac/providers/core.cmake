# The request step every provider request goes through, its HTTP session and endpoints, the
# provider error layer, the fetch result and the fixed account identifiers.
tallio_component(providers core
  SOURCES UsageProviderError.cpp ProviderEndpoints.cpp ProviderHTTPClient.cpp ProviderUsageResult.cpp
  HEADERS ProviderDocument.h ProviderRequest.h ProviderFetch.h
  LINK tallio_model_core tallio_model_records Qt6::Core Qt6::Network QCoro6::Core QCoro6::Network)
