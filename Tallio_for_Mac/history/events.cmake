# Usage events of the session logs: the record, its identifier and its cost.
tallio_component(history events
  SOURCES ImportedUsageEvent.cpp
  LINK tallio_model_core tallio_model_prices PRIVATE Qt6::Core)
