# The usage model's records: account snapshots and their limits, daily summaries,
# provider credentials and the phone's dashboard preferences, with their coded forms.
tallio_component(model records
  SOURCES UsageLimit.cpp UsageAccount.cpp DailyUsageSummary.cpp ProviderCredential.cpp DashboardPreferences.cpp
  HEADERS RecordFields.h TextEnum.h ClaudeSignIn.h RefreshOptions.h
  LINK tallio_model_core)
