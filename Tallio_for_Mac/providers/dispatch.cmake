# The fetch operation of each provider kind and the switch that chooses it. Each provider
# client is a component of its own; link it here when it plugs into the dispatch.
tallio_component(providers dispatch
  SOURCES ProviderFetchDispatch.cpp
  LINK tallio_providers_core tallio_providers_claude tallio_providers_codex tallio_providers_cursor
       tallio_providers_openai tallio_providers_anthropic tallio_providers_zai tallio_providers_kimi
       tallio_providers_grok tallio_providers_openrouter tallio_providers_copilot tallio_model_records)
