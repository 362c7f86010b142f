# The Kimi client: the Moonshot balance document, its mapping into the kimi account's
# balance limits, and fetchKimiUsage.
tallio_component(providers kimi
  SOURCES KimiBalanceResponse.cpp KimiUsageClient.cpp
  LINK tallio_providers_core tallio_providers_text tallio_model_records)
