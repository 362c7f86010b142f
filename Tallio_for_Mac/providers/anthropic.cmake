# The Anthropic organization client: the messages usage and cost reports read with an admin
# key, their daily join, and the "Anthropic API" account.
tallio_component(providers anthropic
  SOURCES AnthropicUsageResponse.cpp AnthropicOrganizationUsageClient.cpp
  LINK tallio_providers_core tallio_providers_text tallio_providers_organization tallio_model_records)
