# The Codex subscription client: the usage, reset-credit and plan-history documents of the
# ChatGPT backend, their mapping into the openAI account, and fetchCodexUsage.
tallio_component(providers codex
  SOURCES CodexUsageResponse.cpp CodexPlanDocuments.cpp CodexUsageClient.cpp
  LINK tallio_providers_core tallio_providers_text tallio_model_records tallio_model_formatting)
