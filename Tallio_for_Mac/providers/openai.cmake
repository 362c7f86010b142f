# The OpenAI organization client: the completions usage and costs reports read with an admin
# key, their daily join, and the "OpenAI API" account.
tallio_component(providers openai
  SOURCES OpenAIUsageResponse.cpp OpenAIOrganizationUsageClient.cpp
  LINK tallio_providers_core tallio_providers_text tallio_providers_organization tallio_model_records)
