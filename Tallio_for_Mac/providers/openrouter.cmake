# The OpenRouter client: the key and credits documents of the OpenRouter API, their mapping
# into the openRouter account, and fetchOpenRouterUsage.
tallio_component(providers openrouter
  SOURCES OpenRouterKeyResponse.cpp OpenRouterUsageClient.cpp
  LINK tallio_providers_core tallio_providers_text tallio_model_records)
