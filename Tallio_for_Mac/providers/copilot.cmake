# The GitHub Copilot client: the Copilot user record, its plan name and quota snapshots mapped
# into the copilot account, and fetchCopilotUsage.
tallio_component(providers copilot
  SOURCES CopilotUserResponse.cpp CopilotUsageClient.cpp
  LINK tallio_providers_core tallio_providers_text tallio_model_records PRIVATE Qt6::Core)
