# The Cursor clients: the team usage report read with a team admin key, and the current
# billing period of a Cursor sign-in from the dashboard service.
tallio_component(providers cursor
  SOURCES CursorUsageReport.cpp CursorCurrentPeriodUsageResponse.cpp CursorUsageClient.cpp
  LINK tallio_providers_core tallio_providers_text tallio_providers_organization tallio_model_records
       PRIVATE Qt6::Core)
