# The Z.ai client: the quota and subscription documents of the Z.ai coding plan, their
# mapping into the zai account, and fetchZaiUsage.
tallio_component(providers zai
  SOURCES ZaiQuotaResponse.cpp ZaiUsageClient.cpp
  LINK tallio_providers_core tallio_providers_text tallio_model_records)
