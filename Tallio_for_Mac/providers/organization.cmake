# What the organization reports of OpenAI, Anthropic and Cursor share: the admin token limits
# and account, overflow-checked token sums, the daily cost map and report URLs.
tallio_component(providers organization
  SOURCES OrganizationReports.cpp
  LINK tallio_providers_core tallio_providers_text tallio_model_records)
