# The Grok client: the billing and settings documents of the Grok command-line proxy, their
# mapping into the grok account, and fetchGrokUsage.
tallio_component(providers grok
  SOURCES GrokBillingResponse.cpp GrokUsageClient.cpp
  LINK tallio_providers_core tallio_providers_text tallio_model_records)
